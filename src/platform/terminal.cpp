#include "platform/terminal.h"

#include <cerrno>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "base/process.h"
#include "base/result.h"
#include "platform/normal_priority.h"

namespace norvelta::platform {

std::string kept_open_script() {
  // The command runs in a shell of its own, so an `exec` inside it replaces
  // only that shell and this script still reports and waits afterwards.
  return "sh -c \"$1\"; status=$?; "
         "printf '\\n%s %s. %s\\n' 'The command ended with status' \"$status\" 'Press Enter to close this window.'; "
         "read -r _";
}

std::vector<std::string> terminal_argv(const std::string& command, const std::string& terminal) {
  return {terminal, "-e", "sh", "-c", kept_open_script(), "sh", command};
}

TerminalStatus XTerminal::run_in_terminal(const std::string& command) {
  using Outcome = Result<base::ProcessResult>;
  auto argv = terminal_argv(command, program_);
  auto outcome = std::make_shared<std::promise<Outcome>>();
  auto ended = outcome->get_future();
  // The watcher thread starts the terminal and then reaps it whenever it
  // ends. It is created by the launcher thread, so the terminal (and the
  // agent in it) runs at normal priority.
  bool watching = at_normal_priority([&] {
    try {
      std::thread([argv = std::move(argv), outcome] {
        outcome->set_value(
            base::run_process(argv, {.timeout = std::nullopt, .cwd = std::nullopt, .discard_output = true}));
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  });
  if (!watching) {
    return std::unexpected(TerminalFailure{TerminalFailure::Kind::cannot_start, base::os_error_text(EAGAIN)});
  }
  if (ended.wait_for(grace_) != std::future_status::ready) return {};
  auto result = ended.get();
  if (!result) return std::unexpected(TerminalFailure{TerminalFailure::Kind::cannot_start, result.error()});
  if (!result->exited || result->exit_code != 0) {
    return std::unexpected(TerminalFailure{TerminalFailure::Kind::did_not_open, base::exit_status_text(*result)});
  }
  return {};
}

Terminal& system_terminal() {
  static XTerminal terminal;
  return terminal;
}

}  // namespace norvelta::platform
