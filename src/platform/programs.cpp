#include "platform/programs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/paths.h"

extern char** environ;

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

namespace {

// posix_spawn attribute and file-action objects that clean up after
// themselves on every path.
struct ProbeSpawn {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  ProbeSpawn() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~ProbeSpawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ProbeSpawn(const ProbeSpawn&) = delete;
  ProbeSpawn& operator=(const ProbeSpawn&) = delete;
};

// Standard input, output and error on the null device, nothing else open,
// default signal handling and a process group of its own, so that a probe
// over its limit can be ended together with whatever it started.
int configure_probe(ProbeSpawn& spawn) {
  if (int rc = posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                         POSIX_SPAWN_SETPGROUP)) {
    return rc;
  }
  if (int rc = posix_spawnattr_setpgroup(&spawn.attr, 0)) return rc;
  sigset_t empty;
  sigemptyset(&empty);
  if (int rc = posix_spawnattr_setsigmask(&spawn.attr, &empty)) return rc;
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  if (int rc = posix_spawnattr_setsigdefault(&spawn.attr, &defaults)) return rc;
  if (int rc = posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0)) return rc;
  if (int rc = posix_spawn_file_actions_addopen(&spawn.actions, 1, "/dev/null", O_WRONLY, 0)) return rc;
  if (int rc = posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0)) return rc;
  return posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
}

// Reaps `pid` without blocking: its wait status once it has ended.
std::optional<int> try_reap(pid_t pid) {
  int status = 0;
  pid_t rc;
  do rc = ::waitpid(pid, &status, WNOHANG);
  while (rc < 0 && errno == EINTR);
  if (rc == pid) return status;
  if (rc < 0) return -1;  // nothing left to wait for; counts as a failure
  return std::nullopt;
}

int reap_blocking(pid_t pid) {
  int status = 0;
  pid_t rc;
  do rc = ::waitpid(pid, &status, 0);
  while (rc < 0 && errno == EINTR);
  return rc == pid ? status : -1;
}

}  // namespace

bool probe_program(const fs::path& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The probe's output goes to the null device rather than into pipes: only
  // its exit status counts, and a background helper that a program leaves
  // behind holding its output open must not make us wait for the helper.
  ProbeSpawn spawn;
  if (configure_probe(spawn) != 0) return false;
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ) != 0) return false;

  auto deadline = Clock::now() + limit;
  base::UniqueFd pidfd;
#ifdef SYS_pidfd_open
  pidfd = base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  std::optional<int> status;
  while (!(status = try_reap(pid))) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      // Over its limit: the probe and everything in its group go, and the
      // probe itself is reaped so that no zombie remains.
      ::kill(-pid, SIGKILL);
      // The probe itself too, in case it moved to another process group:
      // the blocking reap below must not wait for a survivor.
      ::kill(pid, SIGKILL);
      reap_blocking(pid);
      return false;
    }
    if (pidfd) {
      pollfd ready{pidfd.get(), POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
  return *status >= 0 && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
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

void RecordingProgramFinder::install(std::string program, fs::path path, bool probe_ok) {
  std::lock_guard lock(mutex_);
  programs_[std::move(program)] = Entry{std::move(path), probe_ok};
}

std::optional<fs::path> RecordingProgramFinder::find_executable(std::string_view program) {
  std::lock_guard lock(mutex_);
  lookups_.emplace_back(program);
  auto it = programs_.find(program);
  if (it == programs_.end()) return std::nullopt;
  return it->second.path;
}

bool RecordingProgramFinder::probe(const fs::path& program, const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  probes_.push_back(Probe{program, args});
  for (const auto& [name, entry] : programs_) {
    if (entry.path == program) return entry.probe_ok;
  }
  return false;
}

std::vector<std::string> RecordingProgramFinder::lookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

std::vector<RecordingProgramFinder::Probe> RecordingProgramFinder::probes() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

}  // namespace norvelta::platform
