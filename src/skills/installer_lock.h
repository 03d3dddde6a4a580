#pragma once
// The installer lock: the right to change agent skill folders (installs,
// the copy for another agent, local create, edit and Trash, downloads and
// the sync's transactions and state). It guards no data of its own; it
// only keeps those changes from overlapping.
//
// Inside the process a mutex orders the writers. The application is single
// instance per session bus only, so two sessions of one person (a local one
// and a remote desktop sharing the home folder) run two processes that
// write the same folders. A lock with a lock file in the application data
// folder orders those processes too: every holder takes the mutex first,
// then an exclusive flock on a descriptor of its own, and releases them in
// the opposite order. The threads of one process therefore never meet on
// the file lock (flock belongs to the open file, not to the thread), and a
// process waits for another only while that one changes skill folders,
// which it never does across a network request. The wait is bounded: a
// window that finds the lock held for too long gives up with a text the
// person can act on instead of hanging.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/fs.h"
#include "base/locks.h"
#include "base/result.h"

namespace norvelta::skills {

// The lock file's name inside the application data folder.
inline constexpr std::string_view kInstallerLockFileName = "installer.lock";

// The answer when another process holds the lock for longer than a taker
// waits.
inline constexpr std::string_view kInstallerBusy = "another Norvelta window is changing Skills; try again in a moment";

class InstallerLock {
 public:
  // How long a taker waits for another process before it gives up.
  static constexpr std::chrono::milliseconds kDefaultWait{30000};

  // Orders the writers of this process only.
  InstallerLock() = default;
  // Also orders them with every process that locks the same file (created
  // 0600, with its folder, when missing).
  explicit InstallerLock(std::filesystem::path lock_file, std::chrono::milliseconds wait = kDefaultWait);
  InstallerLock(const InstallerLock&) = delete;
  InstallerLock& operator=(const InstallerLock&) = delete;

  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }

    bool poisoned() const { return held_.poisoned(); }
    // Releases the file lock, then the mutex.
    void unlock();

   private:
    friend class InstallerLock;
    Guard(base::PoisonableMutex::Guard held, base::UniqueFd file) : held_(std::move(held)), file_(std::move(file)) {}
    base::PoisonableMutex::Guard held_;
    base::UniqueFd file_;
  };

  // Takes the mutex, then the file lock. A mutex left poisoned by a failed
  // holder is released at once and the call fails with `unavailable_text`
  // (each family of callers names the lock its own way). A lock file that
  // cannot be opened fails with "failed to open the Skill installer lock:
  // {e}"; another process that keeps the lock past the wait, with
  // kInstallerBusy.
  [[nodiscard]] Result<Guard> take(std::string_view unavailable_text);

  bool is_poisoned() const { return mutex_.is_poisoned(); }
  // Test hook: poisons the lock as a failed holder would.
  void poison_for_test() { mutex_.poison_for_test(); }
  const std::optional<std::filesystem::path>& lock_file() const { return lock_file_; }

 private:
  base::PoisonableMutex mutex_;
  std::optional<std::filesystem::path> lock_file_;
  std::chrono::milliseconds wait_ = kDefaultWait;
};

}  // namespace norvelta::skills
