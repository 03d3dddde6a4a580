#pragma once
// Running helper programs (file search, git, agent tools, openers) safely:
// an argument vector and never a shell, stdin from /dev/null, no inherited
// descriptors, a process group of its own so a timeout can end the whole
// tree, and both output streams drained together so a chatty child never
// deadlocks on a full pipe.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace norvelta::base {

struct ProcessOptions {
  std::optional<std::chrono::milliseconds> timeout{};  // killed with its process group when exceeded
  std::optional<std::filesystem::path> cwd{};
  // Output and errors go to /dev/null and only the child's own end is waited
  // for, so a helper it leaves running with its output open never holds us.
  bool discard_output = false;
};

struct ProcessResult {
  int exit_code = -1;      // valid when exited
  bool exited = false;     // normal exit
  int term_signal = 0;     // non-zero when killed by a signal
  bool timed_out = false;
  std::string out, err;    // both drained together (no pipe deadlock)
};

// Spawns argv[0] (looked up on PATH when it has no '/'), stdin from /dev/null,
// no shell, close-on-exec for everything else, new process group; waits and reaps.
// Error: spawn failure as os_error_text (e.g. "No such file or directory (os error 2)").
Result<ProcessResult> run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// How a finished child ended, as users see it: "exit status: 1" for a
// normal exit, "signal: 9 (SIGKILL)" when a signal ended it (the name is left
// out for signals without one).
std::string exit_status_text(const ProcessResult& result);

// Starts a child without waiting (stdio to /dev/null, own session); a background
// reaper collects it so no zombie remains. Error as above.
Status spawn_detached(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace norvelta::base
