#include "platform/programs.h"

#include <sys/stat.h>

#include "base/env.h"
#include "base/paths.h"
#include "base/process.h"

namespace norvelta::platform {

namespace fs = std::filesystem;

std::optional<fs::path> find_program_on_path(std::string_view program, const std::optional<std::string>& path_value) {
  if (!path_value || program.empty()) return std::nullopt;
  const std::string& value = *path_value;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(':', start);
    if (end == std::string::npos) end = value.size();
    std::string_view dir(value.data() + start, end - start);
    start = end + 1;
    // An empty entry means "the current folder" to a shell, and a relative
    // one is resolved against it too; neither is a place we start agents from.
    if (dir.empty() || dir.front() != '/') continue;
    fs::path candidate = fs::path(std::string(dir)) / std::string(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) continue;
    return base::canonical_path(candidate);
  }
  return std::nullopt;
}

bool probe_program(const fs::path& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program.native());
  argv.insert(argv.end(), args.begin(), args.end());
  // The probe's output goes to the null device rather than into pipes: only
  // its exit status counts, and a background helper that a program leaves
  // behind holding its output open must not make us wait for the helper.
  // Over its limit the probe is killed with its process group and reaped.
  auto run = base::run_process(argv, {.timeout = limit, .cwd = std::nullopt, .discard_output = true});
  return run && !run->timed_out && run->exited && run->exit_code == 0;
}

std::optional<fs::path> SystemProgramFinder::find_executable(std::string_view program) {
  return find_program_on_path(program, base::env_var("PATH"));
}

bool SystemProgramFinder::probe(const fs::path& program, const std::vector<std::string>& args) {
  return probe_program(program, args, limit_);
}

ProgramFinder& system_program_finder() {
  static SystemProgramFinder finder;
  return finder;
}

}  // namespace norvelta::platform
