/*
 * Works out which coding agents are present on this machine and what can be done with each one. An
 * adapter table describes the agents; detection looks up each adapter's program and desktop
 * application through the services in AgentSystem and merges both answers into one DetectedAgent.
 * The rest converts the enums to and from their text names, builds the text that invokes a skill
 * and hands out installation URLs.
 */
#include "agents/agents.h"

#include "base/enum_names.h"

namespace norvelta::agents {

namespace fs = std::filesystem;

// parse_agent_id passes this function to the parser, so reading and writing share one spelling. A
// new agent needs a case here, because a value without one falls through to "codex".
std::string_view agent_id_name(AgentId id) {
  switch (id) {
    case AgentId::codex: return "codex";
    case AgentId::cursor: return "cursor";
    case AgentId::claude: return "claude";
    case AgentId::workbuddy: return "workbuddy";
  }
  return "codex";
}

Result<AgentId> parse_agent_id(std::string_view text) { return base::parse_enum_name(text, kAgentIds, agent_id_name); }

namespace {

std::vector<std::string> to_strings(std::span<const std::string_view> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

}  // namespace

Result<AgentId> read_agent_id(const nlohmann::json& value) { return base::read_enum_json(value, parse_agent_id); }
Result<AgentId> read_agent_id(const nlohmann::ordered_json& value) {
  return base::read_enum_json(value, parse_agent_id);
}

// nlohmann::json finds this overload by argument-dependent lookup when an AgentId is assigned to
// an ordered_json value.
void to_json(nlohmann::ordered_json& out, AgentId id) { out = std::string(agent_id_name(id)); }

std::string_view evidence_name(DetectionEvidence evidence) {
  return evidence == DetectionEvidence::cli ? "cli" : "signedBundle";
}

std::string_view launch_mode_name(LaunchMode mode) {
  switch (mode) {
    case LaunchMode::prompt: return "prompt";
    case LaunchMode::open_and_copy: return "openAndCopy";
    case LaunchMode::unsupported: return "unsupported";
  }
  return "unsupported";
}

// The key goes in unchanged. For the key "pdf" the styles give "$pdf", "/pdf" and "请使用 pdf
// Skill。"; a value outside the three styles gives an empty string.
std::string skill_instruction(InvocationStyle style, std::string_view key) {
  // The sigils are pushed rather than assigned: g++ 12 at -O3 reports a false
  // -Wrestrict overlap for assigning a one-character literal to a string.
  std::string out;
  switch (style) {
    case InvocationStyle::dollar:
      out.push_back('$');
      out.append(key);
      break;
    case InvocationStyle::slash:
      out.push_back('/');
      out.append(key);
      break;
    case InvocationStyle::sentence:
      out = "请使用 ";
      out.append(key);
      out += " Skill。";
      break;
  }
  return out;
}

// The enum's numeric value is the table index, so AGENT_ADAPTERS must keep its entries in the
// order of the AgentId values.
const AgentAdapter& adapter_for(AgentId id) { return AGENT_ADAPTERS[static_cast<std::size_t>(id)]; }

AgentSystem system_agent_system() {
  return AgentSystem{platform::system_program_finder(), platform::system_desktop_apps(), platform::system_terminal(),
                     platform::system_clipboard()};
}

std::optional<fs::path> find_executable(std::string_view program, const AgentSystem& system) {
  return system.programs.find_executable(program);
}

bool cli_contract_available(const fs::path& program, std::span<const std::string_view> probe_args,
                            const AgentSystem& system) {
  return system.programs.probe(program, to_strings(probe_args));
}

Result<std::optional<platform::DesktopApp>> find_application(const AgentAdapter& adapter, const AgentSystem& system) {
  // Having no application to look for is a success with an empty optional, not an error. bundle_id
  // only decides whether to look; the search itself uses the desktop names.
  if (!adapter.bundle_id || !adapter.desktop) return std::optional<platform::DesktopApp>();
  platform::DesktopAppIdentity identity{to_strings(adapter.desktop->desktop_ids),
                                        to_strings(adapter.desktop->wm_classes),
                                        to_strings(adapter.desktop->exec_names)};
  // Several entries for one agent (a distribution package next to a
  // Flatpak, or a launcher the user made) are ordinary on this desktop: the
  // one the desktop itself would pick, the first in precedence, counts.
  auto apps = system.apps.find(identity);
  if (apps.empty()) return std::optional<platform::DesktopApp>();
  return std::optional<platform::DesktopApp>(std::move(apps.front()));
}

// The program and the application are looked up independently, and the flags below are derived
// from those two answers.
Result<DetectedAgent> detect_adapter(const AgentAdapter& adapter, const AgentSystem& system) {
  bool program_ok = false;
  if (adapter.cli) {
    if (auto program = find_executable(adapter.cli->program, system)) {
      // A program that is found but fails its probe counts as missing.
      program_ok = cli_contract_available(*program, adapter.cli->probe_args, system);
    }
  }
  bool application_found = false;
  if (adapter.bundle_id) {
    auto application = find_application(adapter, system);
    // Two layers are unpacked here: a failed lookup ends the detection, while a successful one
    // holding no application just leaves the flag false.
    if (!application) return fail(application.error());
    application_found = application->has_value();
  }

  DetectedAgent agent;
  agent.id = adapter.id;
  agent.name = std::string(adapter.name);
  if (application_found) agent.evidence.push_back(DetectionEvidence::signed_bundle);
  if (program_ok) agent.evidence.push_back(DetectionEvidence::cli);
  agent.installed = application_found || program_ok;
  // An agent with a program is only ever started through that program, so
  // its application alone does not make it launchable.
  bool launchable = adapter.cli ? program_ok : application_found;
  // Installed and launchable can differ. If an adapter has a program and only its application is
  // found, installed is true, yet launchable is false, the skill cannot be installed and the mode
  // is unsupported.
  agent.capabilities.install_skill = launchable && adapter.install_target.has_value();
  agent.capabilities.open_application = launchable;
  agent.capabilities.open_with_prompt = program_ok;
  agent.capabilities.explicit_skill_invocation = launchable && adapter.invocation_style != InvocationStyle::sentence;
  if (!launchable) {
    agent.launch_mode = LaunchMode::unsupported;
  } else {
    // Launchable with a program implies program_ok, so prompt mode goes together with
    // open_with_prompt. An agent with only an application gets open_and_copy.
    agent.launch_mode = adapter.cli ? LaunchMode::prompt : LaunchMode::open_and_copy;
  }
  agent.recommend_when_missing = adapter.recommend_when_missing;
  agent.promoted = adapter.promoted;
  return agent;
}

// The result follows the table's order and includes agents that are not installed. The first error
// discards the entries gathered so far.
Result<std::vector<DetectedAgent>> detect(const AgentSystem& system) {
  std::vector<DetectedAgent> agents;
  agents.reserve(AGENT_ADAPTERS.size());
  for (const auto& adapter : AGENT_ADAPTERS) {
    auto agent = detect_adapter(adapter, system);
    if (!agent) return fail(agent.error());
    agents.push_back(std::move(*agent));
  }
  return agents;
}

Result<std::vector<DetectedAgent>> detect() { return detect(system_agent_system()); }

Result<std::string> install_url(AgentId id) {
  const AgentAdapter& adapter = adapter_for(id);
  // Eligibility is checked first, so an adapter that is not recommended is refused even if it has
  // a URL.
  if (!adapter.recommend_when_missing) return fail("Agent is not eligible for installation recommendations");
  if (!adapter.install_url) return fail("Agent does not have an approved installation URL");
  return std::string(*adapter.install_url);
}

}  // namespace norvelta::agents
