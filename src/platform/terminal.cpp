#include "platform/terminal.h"

#include "base/process.h"

namespace norvelta::platform {

std::vector<std::string> terminal_argv(const std::string& command, const std::string& terminal) {
  return {terminal, "-e", "sh", "-c", command};
}

Status XTerminal::run_in_terminal(const std::string& command) {
  // The terminal's own life is not ours to follow: once it has started, the
  // command runs (or reports its failure) in the window the user sees.
  return base::spawn_detached(terminal_argv(command, program_));
}

Terminal& system_terminal() {
  static XTerminal terminal;
  return terminal;
}

Status RecordingTerminal::run_in_terminal(const std::string& command) {
  std::lock_guard lock(mutex_);
  if (!failure_.empty()) return fail(failure_);
  commands_.push_back(command);
  return {};
}

void RecordingTerminal::fail_with(std::string message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

std::vector<std::string> RecordingTerminal::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

}  // namespace norvelta::platform
