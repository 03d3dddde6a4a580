#pragma once
// Running a shell command in a new terminal window. The command is one
// argument of `sh -c`, handed to the desktop's default terminal
// (x-terminal-emulator, the Debian alternative) with its `-e` option; no
// other shell ever sees it. Callers hold a Terminal& so tests can substitute
// a stand-in of their own.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace norvelta::platform {

// Why a terminal did not come up.
struct TerminalFailure {
  enum class Kind {
    cannot_start,  // the terminal program could not be started
    did_not_open,  // it started but ended unsuccessfully at once
  };
  Kind kind = Kind::cannot_start;
  std::string cause;  // cannot_start: the operating-system error text
  bool operator==(const TerminalFailure&) const = default;
};
using TerminalStatus = std::expected<void, TerminalFailure>;

// How long a freshly started terminal is watched: one that ends
// unsuccessfully within this time did not open its window (no display, a
// broken configuration). One still running, or one that handed the window
// to a terminal server and ended successfully, did.
inline constexpr std::chrono::milliseconds kTerminalStartGrace{1'000};

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Starts a terminal window that runs `command` with sh and keeps the
  // window open after the command ends, so that what it printed last (an
  // error, often) can still be read. Returns once the terminal is known to
  // have started; the window lives on by itself.
  [[nodiscard]] virtual TerminalStatus run_in_terminal(const std::string& command) = 0;
};

// The script the terminal runs: `command` in a shell of its own, then a
// line with its exit status and a wait for Enter before the window closes.
// The command is its positional argument, never part of the script text.
std::string kept_open_script();

// The argument vector that starts `command` in a terminal:
// x-terminal-emulator -e sh -c <kept_open_script> sh <command>.
std::vector<std::string> terminal_argv(const std::string& command, const std::string& terminal = "x-terminal-emulator");

// Starts the terminal at the application's normal priority (stdio to
// /dev/null, a process group of its own, reaped in the background) and
// watches it for `grace`.
class XTerminal final : public Terminal {
 public:
  explicit XTerminal(std::string program = "x-terminal-emulator", std::chrono::milliseconds grace = kTerminalStartGrace)
      : program_(std::move(program)), grace_(grace) {}
  [[nodiscard]] TerminalStatus run_in_terminal(const std::string& command) override;

 private:
  std::string program_;
  std::chrono::milliseconds grace_;
};

// The process-wide production terminal.
Terminal& system_terminal();

}  // namespace norvelta::platform
