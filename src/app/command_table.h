#pragma once
// The command table: every command the page can call, with how each runs
// and the body that answers it. The router is built from this table; the
// local skill and agent commands are implemented in local_commands.h.
#include <array>
#include <string_view>
#include <vector>

#include "app/local_commands.h"
#include "app/router.h"

namespace norvelta::app {

// The names of the table, in table order.
extern const std::array<std::string_view, 44> kCommandNames;

// The commands answered synchronously on the main thread.
extern const std::array<std::string_view, 5> kSyncCommandNames;

// Every command of the table with its body; `local_jobs` are the jobs of the
// local skill and agent wrappers (tests substitute their own).
std::vector<CommandSpec> command_table();
std::vector<CommandSpec> command_table(LocalJobs local_jobs);

// The enumerations as the page sends them (the agent ids, in adapter order).
inline constexpr std::array<std::string_view, 4> kAgentIdNames = {"codex", "cursor", "claude", "workbuddy"};

}  // namespace norvelta::app
