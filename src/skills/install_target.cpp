#include "skills/install_target.h"

#include <string>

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
  for (InstallTarget target : kInstallTargets) {
    if (install_target_name(target) == text) return target;
  }
  std::string message = "unknown variant `";
  message.append(text);
  message += "`, expected one of ";
  for (std::size_t i = 0; i < kInstallTargets.size(); ++i) {
    if (i != 0) message += ", ";
    message += '`';
    message.append(install_target_name(kInstallTargets[i]));
    message += '`';
  }
  return fail(message);
}

namespace {

template <class Json>
Result<InstallTarget> read_any(const Json& value) {
  if (!value.is_string()) {
    return fail(std::string("invalid type: ") + value.type_name() + ", expected variant identifier");
  }
  return parse_install_target(value.template get_ref<const std::string&>());
}

}  // namespace

Result<InstallTarget> read_install_target(const nlohmann::json& value) { return read_any(value); }
Result<InstallTarget> read_install_target(const nlohmann::ordered_json& value) { return read_any(value); }

void to_json(nlohmann::json& out, InstallTarget target) { out = std::string(install_target_name(target)); }
void to_json(nlohmann::ordered_json& out, InstallTarget target) { out = std::string(install_target_name(target)); }

}  // namespace norvelta::skills
