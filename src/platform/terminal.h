#pragma once
// Running a shell command in a new terminal window. The command is one
// argument of `sh -c`, handed to the desktop's default terminal
// (x-terminal-emulator, the Debian alternative) with its `-e` option; no
// other shell ever sees it. Callers hold a Terminal& so tests can substitute
// the recording fake below.
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace norvelta::platform {

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Starts a terminal window that runs `command` with sh. Returns once the
  // terminal program has been started; the window lives on by itself. The
  // error is why it could not be started (an operating-system error text).
  [[nodiscard]] virtual Status run_in_terminal(const std::string& command) = 0;
};

// The argument vector that starts `command` in a terminal:
// x-terminal-emulator -e sh -c <command>.
std::vector<std::string> terminal_argv(const std::string& command, const std::string& terminal = "x-terminal-emulator");

// Starts the terminal detached (its own session, stdio to /dev/null, reaped
// in the background by base::spawn_detached).
class XTerminal final : public Terminal {
 public:
  explicit XTerminal(std::string program = "x-terminal-emulator") : program_(std::move(program)) {}
  [[nodiscard]] Status run_in_terminal(const std::string& command) override;

 private:
  std::string program_;
};

// The process-wide production terminal.
Terminal& system_terminal();

// A stand-in for tests: records each command and starts nothing.
class RecordingTerminal final : public Terminal {
 public:
  [[nodiscard]] Status run_in_terminal(const std::string& command) override;
  // Every later request fails with `message` (empty: succeed again).
  void fail_with(std::string message);
  std::vector<std::string> commands() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::string failure_;
};

}  // namespace norvelta::platform
