#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "base/fs.h"

extern char** environ;

namespace norvelta::base {
namespace {

using Clock = std::chrono::steady_clock;

// posix_spawn attribute and file-action objects that clean up after
// themselves on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

enum class Grouping { new_group, new_session };

// Prepares a child: clean signal mask and dispositions (the caller may run
// threads with signals blocked), stdin from /dev/null, the given stdout and
// stderr (or /dev/null), every other descriptor closed, its own process
// group or session, and the requested working folder.
int configure(SpawnSetup& setup, int out_fd, int err_fd, const ProcessOptions& options, Grouping grouping) {
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  flags |= grouping == Grouping::new_group ? POSIX_SPAWN_SETPGROUP : POSIX_SPAWN_SETSID;
  if (int rc = posix_spawnattr_setflags(&setup.attr, flags)) return rc;
  if (grouping == Grouping::new_group) {
    if (int rc = posix_spawnattr_setpgroup(&setup.attr, 0)) return rc;
  }
  sigset_t empty;
  sigemptyset(&empty);
  if (int rc = posix_spawnattr_setsigmask(&setup.attr, &empty)) return rc;
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  if (int rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults)) return rc;

  auto* actions = &setup.actions;
  if (int rc = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0)) return rc;
  if (out_fd >= 0) {
    if (int rc = posix_spawn_file_actions_adddup2(actions, out_fd, 1)) return rc;
  } else if (int rc = posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0)) {
    return rc;
  }
  if (err_fd >= 0) {
    if (int rc = posix_spawn_file_actions_adddup2(actions, err_fd, 2)) return rc;
  } else if (int rc = posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0)) {
    return rc;
  }
  // Descriptors opened by libraries without O_CLOEXEC must not leak into
  // helper programs either.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(actions, 3)) return rc;
  if (options.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(actions, options.cwd->c_str())) return rc;
  }
  return 0;
}

Result<pid_t> spawn(const std::vector<std::string>& argv, int out_fd, int err_fd, const ProcessOptions& options,
                    Grouping grouping) {
  if (argv.empty() || argv[0].empty()) return fail(os_error_text(ENOENT));
  SpawnSetup setup;
  if (int rc = configure(setup, out_fd, err_fd, options, grouping)) return fail(os_error_text(rc));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH only when the name has no '/', as a shell would.
  int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return fail(os_error_text(rc));
  return pid;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

void record_status(ProcessResult& result, int status) {
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
}

// Reaps `pid` without blocking; true when it has ended.
bool try_reap(pid_t pid, ProcessResult& result) {
  int status = 0;
  pid_t rc;
  do rc = ::waitpid(pid, &status, WNOHANG);
  while (rc < 0 && errno == EINTR);
  if (rc == pid) {
    record_status(result, status);
    return true;
  }
  return rc < 0;  // ECHILD: nothing left to wait for
}

void reap_blocking(pid_t pid, ProcessResult& result) {
  int status = 0;
  pid_t rc;
  do rc = ::waitpid(pid, &status, 0);
  while (rc < 0 && errno == EINTR);
  if (rc == pid) record_status(result, status);
}

int poll_timeout(std::optional<Clock::time_point> deadline, bool have_pidfd, bool child_done) {
  // Without a pidfd the child's end is noticed by polling waitpid.
  int tick = (!have_pidfd && !child_done) ? 20 : -1;
  if (!deadline) return tick;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left < 0) left = 0;
  int ms = static_cast<int>(std::min<long long>(left + 1, 60'000));
  return tick < 0 ? ms : std::min(ms, tick);
}

// Reads what is available on `fd` into `sink`; false once the pipe is at EOF
// (or broken).
bool drain(int fd, std::string& sink) {
  std::array<char, 65536> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      sink.append(buffer.data(), static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < buffer.size()) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

}  // namespace

Result<ProcessResult> run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  UniqueFd out_read, out_write, err_read, err_write;
  if (!options.discard_output) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    out_read = UniqueFd(out_pipe[0]);
    out_write = UniqueFd(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    err_read = UniqueFd(err_pipe[0]);
    err_write = UniqueFd(err_pipe[1]);
  }

  // Without pipes the child's output goes to /dev/null.
  auto pid = spawn(argv, out_write.get(), err_write.get(), options, Grouping::new_group);
  if (!pid) return fail(pid.error());
  // Our copies of the write ends must go, or EOF never arrives.
  out_write = UniqueFd();
  err_write = UniqueFd();
  if (out_read) ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  if (err_read) ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);

  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;
  UniqueFd pidfd(open_pidfd(*pid));

  ProcessResult result;
  bool out_open = static_cast<bool>(out_read), err_open = static_cast<bool>(err_read), child_done = false;
  while (out_open || err_open || !child_done) {
    if (deadline && Clock::now() >= *deadline) {
      // The whole group goes, so grandchildren holding our pipes end too;
      // the child itself as well, in case it moved to another group, so the
      // reap below cannot wait for a survivor.
      ::kill(-*pid, SIGKILL);
      ::kill(*pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    int out_slot = -1, err_slot = -1, pid_slot = -1;
    if (out_open) {
      out_slot = static_cast<int>(count);
      fds[count++] = {out_read.get(), POLLIN, 0};
    }
    if (err_open) {
      err_slot = static_cast<int>(count);
      fds[count++] = {err_read.get(), POLLIN, 0};
    }
    if (!child_done && pidfd) {
      pid_slot = static_cast<int>(count);
      fds[count++] = {pidfd.get(), POLLIN, 0};
    }
    int rc = ::poll(fds.data(), count, poll_timeout(deadline, static_cast<bool>(pidfd), child_done));
    if (rc < 0 && errno != EINTR) {
      ::kill(-*pid, SIGKILL);
      ::kill(*pid, SIGKILL);
      break;
    }
    if (out_slot >= 0 && fds[out_slot].revents) out_open = drain(out_read.get(), result.out);
    if (err_slot >= 0 && fds[err_slot].revents) err_open = drain(err_read.get(), result.err);
    if (!child_done && (pid_slot < 0 || fds[pid_slot].revents)) child_done = try_reap(*pid, result);
  }

  if (!child_done) reap_blocking(*pid, result);
  if (result.timed_out) {
    // Collect what the killed group had already written; a process that
    // escaped the group could hold the pipe open, so this is bounded too.
    auto until = Clock::now() + std::chrono::milliseconds(500);
    while ((out_open || err_open) && Clock::now() < until) {
      std::array<pollfd, 2> fds{};
      nfds_t count = 0;
      int out_slot = -1, err_slot = -1;
      if (out_open) {
        out_slot = static_cast<int>(count);
        fds[count++] = {out_read.get(), POLLIN, 0};
      }
      if (err_open) {
        err_slot = static_cast<int>(count);
        fds[count++] = {err_read.get(), POLLIN, 0};
      }
      if (::poll(fds.data(), count, 50) < 0 && errno != EINTR) break;
      if (out_slot >= 0 && fds[out_slot].revents) out_open = drain(out_read.get(), result.out);
      if (err_slot >= 0 && fds[err_slot].revents) err_open = drain(err_read.get(), result.err);
    }
  }
  return result;
}

std::string exit_status_text(const ProcessResult& result) {
  if (result.exited) return "exit status: " + std::to_string(result.exit_code);
  std::string text = "signal: " + std::to_string(result.term_signal);
  if (const char* abbrev = ::sigabbrev_np(result.term_signal)) text += std::string(" (SIG") + abbrev + ")";
  return text;
}

Status spawn_detached(const std::vector<std::string>& argv, const ProcessOptions& options) {
  auto pid = spawn(argv, -1, -1, options, Grouping::new_session);
  if (!pid) return fail(pid.error());
  auto timeout = options.timeout;
  pid_t child = *pid;
  // A small reaper per child: it waits (ending the session when a timeout
  // was asked for) so the child never lingers as a zombie.
  auto reap = [child, timeout] {
    ProcessResult ignored;
    if (timeout) {
      auto deadline = Clock::now() + *timeout;
      while (!try_reap(child, ignored)) {
        if (Clock::now() >= deadline) {
          ::kill(-child, SIGKILL);
          reap_blocking(child, ignored);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return;
    }
    reap_blocking(child, ignored);
  };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    // Out of threads: the child runs anyway; it stays a zombie once it ends
    // until this process exits, which beats failing a launch that happened.
  }
  return {};
}

}  // namespace norvelta::base
