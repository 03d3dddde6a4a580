#pragma once
// A file system for install tests that fails on purpose.
//
// With crash_at = N, the N-th changing operation (counted from 1) and every
// later one fail with EIO without touching the disk, as if the process had
// died right before it; inspections keep working so the installer runs its
// failure path the way it would. A hook can instead fail chosen operations
// with a chosen error while the rest go through. The installer flushes from
// several threads at once, so operations are counted atomically and the
// hook is called under a lock.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "skills/install_fs.h"

namespace norvelta::skills::testing {

class InjectingFs : public RealFs {
 public:
  // Called with the operation's name ("create_new", "write_all", "sync",
  // "rename", "rename_noreplace", "unlink", "make_dir", "remove_dir") and the
  // entry's name ("" for operations on descriptors); a non-zero answer is
  // the errno the operation fails with.
  std::function<int(const std::string& op, const std::string& name)> hook;
  std::size_t crash_at = std::numeric_limits<std::size_t>::max();
  // False: flushes are counted but not made (tests that run thousands of
  // sequences care about the order of operations, not about the disk).
  bool real_flush = true;

  // Device and inode of every file and folder whose flush succeeded. Read it
  // from the hook (which runs under the same lock) or after the run.
  std::set<std::pair<dev_t, ino_t>> synced;

  std::size_t operations() const { return count_.load(); }
  bool crashed() const { return count_.load() >= crash_at; }

  int create_new(int dir_fd, const char* name, mode_t mode, base::UniqueFd& out) override {
    if (int err = step("create_new", name)) return err;
    return RealFs::create_new(dir_fd, name, mode, out);
  }
  int write_all(int fd, std::string_view bytes) override {
    if (int err = step("write_all", "")) return err;
    return RealFs::write_all(fd, bytes);
  }
  int sync(int fd) override {
    if (int err = step("sync", "")) return err;
    int err = real_flush ? RealFs::sync(fd) : 0;
    struct stat st {};
    if (err == 0 && ::fstat(fd, &st) == 0) {
      std::lock_guard lock(mutex_);
      synced.emplace(st.st_dev, st.st_ino);
    }
    return err;
  }
  int rename(int from_dir, const char* from, int to_dir, const char* to) override {
    if (int err = step("rename", from)) return err;
    return RealFs::rename(from_dir, from, to_dir, to);
  }
  int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) override {
    if (int err = step("rename_noreplace", from)) return err;
    return RealFs::rename_noreplace(from_dir, from, to_dir, to);
  }
  int unlink(int dir_fd, const char* name) override {
    if (int err = step("unlink", name)) return err;
    return RealFs::unlink(dir_fd, name);
  }
  int make_dir(int dir_fd, const char* name, mode_t mode) override {
    if (int err = step("make_dir", name)) return err;
    return RealFs::make_dir(dir_fd, name, mode);
  }
  int remove_dir(int dir_fd, const char* name) override {
    if (int err = step("remove_dir", name)) return err;
    return RealFs::remove_dir(dir_fd, name);
  }

 private:
  int step(const std::string& op, const std::string& name) {
    if (count_.fetch_add(1) + 1 >= crash_at) return EIO;
    std::lock_guard lock(mutex_);
    if (hook) return hook(op, name);
    return 0;
  }

  std::atomic<std::size_t> count_{0};
  std::mutex mutex_;
};

}  // namespace norvelta::skills::testing
