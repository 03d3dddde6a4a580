#include "skills/install_target.h"

#include <string>

#include "base/enum_names.h"

namespace norvelta::skills {

std::string_view install_target_name(InstallTarget target) {
  switch (target) {
    case InstallTarget::agents: return "agents";
    case InstallTarget::claude: return "claude";
    case InstallTarget::codebuddy: return "codebuddy";
    case InstallTarget::workbuddy: return "workbuddy";
  }
  return "agents";
}

Result<InstallTarget> parse_install_target(std::string_view text) {
  return base::parse_enum_name(text, kInstallTargets, install_target_name);
}

Result<InstallTarget> read_install_target(const nlohmann::json& value) {
  return base::read_enum_json(value, parse_install_target);
}
Result<InstallTarget> read_install_target(const nlohmann::ordered_json& value) {
  return base::read_enum_json(value, parse_install_target);
}

void to_json(nlohmann::json& out, InstallTarget target) { out = std::string(install_target_name(target)); }
void to_json(nlohmann::ordered_json& out, InstallTarget target) { out = std::string(install_target_name(target)); }

}  // namespace norvelta::skills
