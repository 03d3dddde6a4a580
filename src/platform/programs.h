#pragma once
// Finding an agent's command-line program on PATH and asking it whether it
// works. The agent integration holds a ProgramFinder& so tests can replace
// the real PATH search and the real child processes with a stand-in of
// their own.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvelta::platform {

// How long an availability probe may run before it is killed (with its whole
// process group) and counted as unavailable. A hanging agent program must not
// hold a blocking-pool thread for ever.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{10'000};

// Searches `path_value` (the raw value of PATH; nullopt when PATH is unset)
// for `program`. Directories are taken in order; empty and relative entries
// are skipped, because they would make the result depend on whatever folder
// the application happens to run in. A candidate qualifies when, following
// links, it is a regular file with at least one execute bit set. The first
// qualifying candidate ends the search: its canonical path is the result, or
// nullopt when it cannot be canonicalised (later folders are not tried).
std::optional<std::filesystem::path> find_program_on_path(std::string_view program,
                                                          const std::optional<std::string>& path_value);

// Runs `program` with `args` (standard input, output and error on the null
// device, the application's own environment and working folder, a process
// group of its own) and answers whether it started and exited normally with
// status 0 within `limit`. A probe over the limit is killed with its process
// group and reaped; it counts as unavailable.
bool probe_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = kProbeTimeLimit);

class ProgramFinder {
 public:
  virtual ~ProgramFinder() = default;
  // The canonical path of the first executable named `program` on PATH.
  virtual std::optional<std::filesystem::path> find_executable(std::string_view program) = 0;
  // Whether the program at `program` answers its availability probe.
  virtual bool probe(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
};

// The real search: PATH from base::environment(), probes through
// base::run_process with a time limit.
class SystemProgramFinder final : public ProgramFinder {
 public:
  explicit SystemProgramFinder(std::chrono::milliseconds probe_limit = kProbeTimeLimit) : limit_(probe_limit) {}
  std::optional<std::filesystem::path> find_executable(std::string_view program) override;
  bool probe(const std::filesystem::path& program, const std::vector<std::string>& args) override;

 private:
  std::chrono::milliseconds limit_;
};

// The process-wide production finder.
ProgramFinder& system_program_finder();

}  // namespace norvelta::platform
