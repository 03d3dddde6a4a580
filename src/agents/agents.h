#pragma once
// The coding agents Norvelta knows, how each is found on this computer, and
// the records that tell the interface what was found.
//
// Every agent is described once, statically, by a row of AGENT_ADAPTERS: its
// display name, its command-line program and how that program is probed and
// started, its desktop application, the skill folder a skill is copied into
// before the agent uses it, and how an instruction names a skill for it.
// Detection and the launcher (launcher.h) read the same table and look
// everything up afresh on every call; nothing is cached.
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/result.h"
#include "platform/app_locator.h"
#include "platform/clipboard.h"
#include "platform/programs.h"
#include "platform/terminal.h"
#include "skills/install_target.h"

namespace norvelta::agents {

// The supported agents; the order is that of the adapter table and of the
// detection result.
enum class AgentId { codex, cursor, claude, workbuddy };

inline constexpr std::array<AgentId, 4> kAgentIds = {AgentId::codex, AgentId::cursor, AgentId::claude,
                                                     AgentId::workbuddy};

// "codex", "cursor", "claude", "workbuddy".
std::string_view agent_id_name(AgentId id);
// Exactly one of those names, case-sensitive. Any other text fails with
// "unknown variant `{value}`, expected one of `codex`, `cursor`, `claude`,
// `workbuddy`".
[[nodiscard]] Result<AgentId> parse_agent_id(std::string_view text);
// A JSON string as above; another JSON type fails with
// "invalid type: {type}, expected variant identifier".
[[nodiscard]] Result<AgentId> read_agent_id(const nlohmann::json& value);
[[nodiscard]] Result<AgentId> read_agent_id(const nlohmann::ordered_json& value);
// Its names for the JSON layer and the command arguments.
inline auto json_enum(base::json::Tag<AgentId>) { return base::json::enum_names(kAgentIds, agent_id_name); }
void to_json(nlohmann::ordered_json& out, AgentId id);

// Why an agent counts as installed: "cli" (its program is on PATH and
// answered its probe) or "signedBundle" (its desktop application is
// installed; the name is kept from the platform where applications are
// recognised by their code signature).
enum class DetectionEvidence { signed_bundle, cli };
std::string_view evidence_name(DetectionEvidence evidence);
inline constexpr std::array<DetectionEvidence, 2> kDetectionEvidence = {DetectionEvidence::signed_bundle,
                                                                        DetectionEvidence::cli};
inline auto json_enum(base::json::Tag<DetectionEvidence>) {
  return base::json::enum_names(kDetectionEvidence, evidence_name);
}

// How the interface may open the agent: "prompt" (started in a terminal with
// the instruction as an argument), "openAndCopy" (its application is opened
// after the instruction was put on the clipboard), "unsupported".
enum class LaunchMode { prompt, open_and_copy, unsupported };
std::string_view launch_mode_name(LaunchMode mode);
inline constexpr std::array<LaunchMode, 3> kLaunchModes = {LaunchMode::prompt, LaunchMode::open_and_copy,
                                                           LaunchMode::unsupported};
inline auto json_enum(base::json::Tag<LaunchMode>) { return base::json::enum_names(kLaunchModes, launch_mode_name); }

// How an instruction names a skill: "$key", "/key" or "请使用 key Skill。".
enum class InvocationStyle { dollar, slash, sentence };

// The instruction that hands the skill `key` to an agent of this style.
std::string skill_instruction(InvocationStyle style, std::string_view key);

// The agent's command-line program: the name looked up on PATH, the
// arguments of its availability probe, and the arguments placed before the
// instruction when it is started.
struct CliContract {
  std::string_view program;
  std::span<const std::string_view> probe_args;
  std::span<const std::string_view> launch_args;
};

// How the agent's desktop application is recognised among the desktop
// entries (see platform::DesktopAppIdentity): entry ids, window classes and
// Exec program names.
struct DesktopIdentity {
  std::span<const std::string_view> desktop_ids;
  std::span<const std::string_view> wm_classes;
  std::span<const std::string_view> exec_names;
};

struct AgentAdapter {
  AgentId id;
  std::string_view name;
  // The application's identifier on the platform it was first built for; it
  // names the application in error texts. Present exactly when `team_id`
  // and `desktop` are.
  std::optional<std::string_view> bundle_id;
  std::optional<std::string_view> team_id;
  std::optional<CliContract> cli;
  std::optional<std::string_view> install_url;
  // The skill folder a skill is copied into before this agent opens it; none
  // means the agent opens skills where they are.
  std::optional<skills::InstallTarget> install_target;
  InvocationStyle invocation_style;
  bool recommend_when_missing;
  bool promoted;
  // Where this desktop finds the application (the desktop-entry counterpart
  // of the bundle identifier and its signing team).
  std::optional<DesktopIdentity> desktop;
};

namespace table {
inline constexpr std::array<std::string_view, 1> kVersionProbe = {"--version"};
inline constexpr std::array<std::string_view, 2> kCursorProbe = {"agent", "--help"};
inline constexpr std::array<std::string_view, 1> kCursorLaunch = {"agent"};

inline constexpr std::array<std::string_view, 2> kCodexDesktopIds = {"com.openai.codex.desktop", "codex.desktop"};
inline constexpr std::array<std::string_view, 1> kCodexWmClasses = {"Codex"};
inline constexpr std::array<std::string_view, 2> kCursorDesktopIds = {"com.todesktop.230313mzl4w4u92.desktop",
                                                                      "cursor.desktop"};
inline constexpr std::array<std::string_view, 1> kCursorWmClasses = {"Cursor"};
inline constexpr std::array<std::string_view, 1> kCursorExecNames = {"cursor"};
inline constexpr std::array<std::string_view, 2> kWorkBuddyDesktopIds = {"com.workbuddy.workbuddy-ai.desktop",
                                                                         "workbuddy.desktop"};
inline constexpr std::array<std::string_view, 1> kWorkBuddyWmClasses = {"WorkBuddy"};
inline constexpr std::array<std::string_view, 1> kWorkBuddyExecNames = {"workbuddy"};
}  // namespace table

inline constexpr std::array<AgentAdapter, 4> AGENT_ADAPTERS = {{
    {
        .id = AgentId::codex,
        .name = "Codex",
        .bundle_id = "com.openai.codex",
        .team_id = "2DC432GLL2",
        .cli = CliContract{"codex", table::kVersionProbe, {}},
        .install_url = std::nullopt,
        .install_target = skills::InstallTarget::agents,
        .invocation_style = InvocationStyle::dollar,
        .recommend_when_missing = false,
        .promoted = false,
        .desktop = DesktopIdentity{table::kCodexDesktopIds, table::kCodexWmClasses, {}},
    },
    {
        .id = AgentId::cursor,
        .name = "Cursor",
        .bundle_id = "com.todesktop.230313mzl4w4u92",
        .team_id = "VDXQ22DGB9",
        .cli = CliContract{"cursor", table::kCursorProbe, table::kCursorLaunch},
        .install_url = std::nullopt,
        .install_target = skills::InstallTarget::agents,
        .invocation_style = InvocationStyle::slash,
        .recommend_when_missing = false,
        .promoted = false,
        .desktop = DesktopIdentity{table::kCursorDesktopIds, table::kCursorWmClasses, table::kCursorExecNames},
    },
    {
        .id = AgentId::claude,
        .name = "Claude Code",
        .bundle_id = std::nullopt,
        .team_id = std::nullopt,
        .cli = CliContract{"claude", table::kVersionProbe, {}},
        .install_url = std::nullopt,
        .install_target = skills::InstallTarget::claude,
        .invocation_style = InvocationStyle::slash,
        .recommend_when_missing = false,
        .promoted = false,
        .desktop = std::nullopt,
    },
    {
        .id = AgentId::workbuddy,
        .name = "WorkBuddy",
        .bundle_id = "com.workbuddy.workbuddy-ai",
        .team_id = "FN2V63AD2J",
        .cli = std::nullopt,
        .install_url = "https://www.workbuddy.ai/",
        .install_target = std::nullopt,
        .invocation_style = InvocationStyle::sentence,
        .recommend_when_missing = true,
        .promoted = true,
        .desktop = DesktopIdentity{table::kWorkBuddyDesktopIds, table::kWorkBuddyWmClasses, table::kWorkBuddyExecNames},
    },
}};

// The adapter of an agent: the row at the id's position.
const AgentAdapter& adapter_for(AgentId id);

// The outside world that detection and the launcher use. Production passes
// system_agent_system(); tests pass the recording fakes of src/platform.
struct AgentSystem {
  platform::ProgramFinder& programs;
  platform::DesktopApps& apps;
  platform::Terminal& terminal;
  platform::Clipboard& clipboard;
};
AgentSystem system_agent_system();

struct AgentCapabilities {
  bool install_skill = false;
  bool open_application = false;
  bool open_with_prompt = false;
  bool explicit_skill_invocation = false;
  bool operator==(const AgentCapabilities&) const = default;
};
constexpr auto json_fields(base::json::Tag<AgentCapabilities>) {
  using base::json::field;
  return base::json::fields(field("installSkill", &AgentCapabilities::install_skill),
                            field("openApplication", &AgentCapabilities::open_application),
                            field("openWithPrompt", &AgentCapabilities::open_with_prompt),
                            field("explicitSkillInvocation", &AgentCapabilities::explicit_skill_invocation));
}

struct DetectedAgent {
  AgentId id;
  std::string name;
  bool installed = false;
  std::vector<DetectionEvidence> evidence;  // "signedBundle" before "cli"
  AgentCapabilities capabilities;
  LaunchMode launch_mode = LaunchMode::unsupported;
  bool recommend_when_missing = false;
  bool promoted = false;
  bool operator==(const DetectedAgent&) const = default;
};
constexpr auto json_fields(base::json::Tag<DetectedAgent>) {
  using base::json::field;
  return base::json::fields(field("id", &DetectedAgent::id), field("name", &DetectedAgent::name),
                            field("installed", &DetectedAgent::installed), field("evidence", &DetectedAgent::evidence),
                            field("capabilities", &DetectedAgent::capabilities),
                            field("launchMode", &DetectedAgent::launch_mode),
                            field("recommendWhenMissing", &DetectedAgent::recommend_when_missing),
                            field("promoted", &DetectedAgent::promoted));
}

// nlohmann writes the declared records of this namespace through their
// field lists.
using base::json::to_json;

// The canonical path of the first executable named `program` on PATH.
std::optional<std::filesystem::path> find_executable(std::string_view program, const AgentSystem& system);

// Whether the program answers its probe (exit status 0 within the probe's
// time limit).
bool cli_contract_available(const std::filesystem::path& program, std::span<const std::string_view> probe_args,
                            const AgentSystem& system);

// The installed desktop application of an adapter: the first match in the
// desktop's precedence order when several entries match, or none. An
// adapter without an application has none. The error channel carries a
// failure of the lookup itself.
[[nodiscard]] Result<std::optional<platform::DesktopApp>> find_application(const AgentAdapter& adapter,
                                                                           const AgentSystem& system);

// What is installed of one agent.
[[nodiscard]] Result<DetectedAgent> detect_adapter(const AgentAdapter& adapter, const AgentSystem& system);

// Every agent in table order; the first error ends the detection.
[[nodiscard]] Result<std::vector<DetectedAgent>> detect(const AgentSystem& system);
[[nodiscard]] Result<std::vector<DetectedAgent>> detect();

// The agent's installation page. Fails with "Agent is not eligible for
// installation recommendations" or "Agent does not have an approved
// installation URL".
[[nodiscard]] Result<std::string> install_url(AgentId id);

}  // namespace norvelta::agents
