#pragma once
// The agents' well-known skill folders that a package can be installed
// into. One reader and one writer serve every record that carries a target
// (command arguments, agent adapters, cloud records, sync state), so the
// accepted spellings cannot drift apart.
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/result.h"

namespace norvelta::skills {

// Declaration order is significant: it is the order of the JSON strings.
enum class InstallTarget { agents, claude, codebuddy, workbuddy };

inline constexpr std::array<InstallTarget, 4> kInstallTargets = {InstallTarget::agents, InstallTarget::claude,
                                                                 InstallTarget::codebuddy, InstallTarget::workbuddy};

// The JSON string of a target: "agents", "claude", "codebuddy", "workbuddy".
std::string_view install_target_name(InstallTarget target);

// Reads one of those strings, in this exact case. Any other text fails
// with "unknown variant `{value}`, expected one of `agents`, `claude`,
// `codebuddy`, `workbuddy`".
[[nodiscard]] Result<InstallTarget> parse_install_target(std::string_view text);

// Reads a JSON value: a string as above; any other JSON type fails with
// "invalid type: {type}, expected variant identifier".
[[nodiscard]] Result<InstallTarget> read_install_target(const nlohmann::json& value);
[[nodiscard]] Result<InstallTarget> read_install_target(const nlohmann::ordered_json& value);

// Its names for the strict JSON layer's readers and writers.
inline auto json_enum(base::json::Tag<InstallTarget>) {
  return base::json::enum_names(kInstallTargets, install_target_name);
}

// Writers for nlohmann (found by argument-dependent lookup).
void to_json(nlohmann::json& out, InstallTarget target);
void to_json(nlohmann::ordered_json& out, InstallTarget target);

}  // namespace norvelta::skills
