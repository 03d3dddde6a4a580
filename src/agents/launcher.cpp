#include "agents/launcher.h"

#include <sys/stat.h>

#include "skills/front_matter.h"
#include "skills/package.h"

namespace norvelta::agents {

namespace fs = std::filesystem;

// Failure texts, in the order the steps can produce them ({} being the
// agent's display name before " CLI", " has" or " application", and the
// cause after a colon):
//   "Skill name is not portable"
//   "{} CLI is not installed", "{} CLI contract is unavailable"
//   "Skill file has no parent directory"
//   "failed to open Agent terminal: {}", "Agent terminal did not open"
//   "{} has no macOS identity", the application lookup's own text,
//   "{} application is not installed"
//   "failed to access the clipboard: {}",
//   "failed to finish copying the Skill instruction: {}"
//   "failed to open Agent application: {}"

std::string shell_quote(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '\'';
  for (char c : bytes) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

fs::path working_folder(const fs::path& skill_folder) {
  fs::path folder = skill_folder;
  for (;;) {
    struct stat st {};
    // stat, not lstat: a ".git" link counts only when its target exists.
    if (::stat((folder / ".git").c_str(), &st) == 0) return folder;
    fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) break;
    folder = std::move(parent);
  }
  return skill_folder;
}

std::string terminal_command(const fs::path& folder, const fs::path& program,
                             std::span<const std::string_view> launch_args, std::string_view instruction) {
  std::string command = "cd " + shell_quote(folder.native()) + " && exec " + shell_quote(program.native());
  for (std::string_view arg : launch_args) {
    command += ' ';
    command += shell_quote(arg);
  }
  command += ' ';
  command += shell_quote(instruction);
  return command;
}

Status launch_application_and_copy(const platform::DesktopApp& app, std::string_view instruction,
                                   const AgentSystem& system) {
  if (auto copied = system.clipboard.set_text(instruction); !copied) {
    const auto& error = copied.error();
    if (error.kind == platform::ClipboardError::Kind::unavailable) {
      return fail("failed to access the clipboard: " + error.cause);
    }
    return fail("failed to finish copying the Skill instruction: " + error.cause);
  }
  if (auto opened = system.apps.launch(app); !opened) {
    return fail("failed to open Agent application: " + opened.error());
  }
  return {};
}

Status open_skill(AgentId agent, std::string_view skill_key, const fs::path& skill_md, const AgentSystem& system) {
  // The key ends up in a shell command and an instruction; nothing is looked
  // up or started for a key that is not a plain portable name.
  if (!skills::valid_portable_name(skill_key) || skills::windows_reserved_name(skill_key)) {
    return fail("Skill name is not portable");
  }
  const AgentAdapter& adapter = adapter_for(agent);
  std::string instruction = skill_instruction(adapter.invocation_style, skill_key);
  std::string name(adapter.name);

  if (adapter.cli) {
    auto program = find_executable(adapter.cli->program, system);
    if (!program) return fail(name + " CLI is not installed");
    if (!cli_contract_available(*program, adapter.cli->probe_args, system)) {
      return fail(name + " CLI contract is unavailable");
    }
    fs::path skill_folder = skill_md.parent_path();
    if (skill_folder.empty() || skill_folder == skill_md) return fail("Skill file has no parent directory");
    std::string command =
        terminal_command(working_folder(skill_folder), *program, adapter.cli->launch_args, instruction);
    if (auto started = system.terminal.run_in_terminal(command); !started) {
      if (started.error().kind == platform::TerminalFailure::Kind::did_not_open) {
        return fail("Agent terminal did not open");
      }
      return fail("failed to open Agent terminal: " + started.error().cause);
    }
    return {};
  }

  if (!adapter.bundle_id) return fail(name + " has no macOS identity");
  auto application = find_application(adapter, system);
  if (!application) return fail(application.error());
  if (!application->has_value()) return fail(name + " application is not installed");
  return launch_application_and_copy(**application, instruction, system);
}

Status open_skill(AgentId agent, std::string_view skill_key, const fs::path& skill_md) {
  return open_skill(agent, skill_key, skill_md, system_agent_system());
}

}  // namespace norvelta::agents
