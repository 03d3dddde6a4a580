#include "skills/installer_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace norvelta::skills {

namespace fs = std::filesystem;

InstallerLock::InstallerLock(fs::path lock_file, std::chrono::milliseconds wait)
    : lock_file_(std::move(lock_file)), wait_(wait) {}

void InstallerLock::Guard::unlock() {
  // Closing the only descriptor of this open file releases its flock.
  file_ = base::UniqueFd();
  held_.unlock();
}

Result<InstallerLock::Guard> InstallerLock::take(std::string_view unavailable_text) {
  auto held = mutex_.lock();
  if (held.poisoned()) {
    held.unlock();
    return fail(std::string(unavailable_text));
  }
  if (!lock_file_) return Guard(std::move(held), base::UniqueFd());

  constexpr std::string_view kOpenFailed = "failed to open the Skill installer lock: ";
  std::error_code ec;
  fs::create_directories(lock_file_->parent_path(), ec);
  if (ec) return fail(base::os_error_with(kOpenFailed, ec.value()));
  // A descriptor of its own for every holder: flock belongs to the open
  // file, so one shared descriptor would let a second opener in this
  // process through. Close-on-exec keeps programs started while the lock
  // is held (an agent, a terminal) from holding it after we release it.
  base::UniqueFd file(
      ::open(lock_file_->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (!file) return fail(base::os_error_with(kOpenFailed, errno));

  // Polled rather than blocking: a blocking flock cannot be given a time
  // limit without signals, and the holder is normally done within
  // milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  std::chrono::milliseconds pause{2};
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return fail(base::os_error_with("failed to take the Skill installer lock: ", err));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(std::string(kInstallerBusy));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return Guard(std::move(held), std::move(file));
}

}  // namespace norvelta::skills
