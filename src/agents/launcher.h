#pragma once
// Opening one local skill with one agent. An agent with a command-line
// program is started in a new terminal window, in the folder of the project
// that holds the skill, with an instruction that names the skill as its last
// argument. An agent without one is a desktop application: the instruction is
// put on the clipboard, then the application is opened for the user to paste
// it. The skill itself is neither read nor changed.
#include <filesystem>
#include <string>
#include <string_view>

#include "agents/agents.h"
#include "base/result.h"

namespace norvelta::agents {

// `bytes` in single quotes for sh, each single quote inside written as '\''.
// Quoting is byte-transparent, so any path (invalid UTF-8 included) reaches
// the program unchanged.
std::string shell_quote(std::string_view bytes);

// The folder an agent is started in: from `skill_folder` upwards to the
// root, the first folder holding an entry ".git" (a folder, or the file of a
// linked worktree; links are followed, so a dangling one does not count);
// `skill_folder` itself when there is none.
std::filesystem::path working_folder(const std::filesystem::path& skill_folder);

// "cd <folder> && exec <program> <launch args...> <instruction>", every
// element shell-quoted, built from the raw bytes of the paths.
std::string terminal_command(const std::filesystem::path& folder, const std::filesystem::path& program,
                             std::span<const std::string_view> launch_args, std::string_view instruction);

// Opens the skill `skill_key`, whose SKILL.md is `skill_md`, with `agent`.
// Fails with one text (see the launcher's failure table in launcher.cpp).
[[nodiscard]] Status open_skill(AgentId agent, std::string_view skill_key, const std::filesystem::path& skill_md,
                                const AgentSystem& system);
[[nodiscard]] Status open_skill(AgentId agent, std::string_view skill_key, const std::filesystem::path& skill_md);

// Copies the instruction to the clipboard, then opens the application.
[[nodiscard]] Status launch_application_and_copy(const platform::DesktopApp& app, std::string_view instruction,
                                                 const AgentSystem& system);

}  // namespace norvelta::agents
