#pragma once
// A file system for tests of durable writes that fails on purpose.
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
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/file_system.h"

namespace norvelta::test_support {

class InjectingFs : public base::RealFs {
 public:
  // Called with the operation's name ("create_new", "write_all", "sync",
  // "sync_file_system", "rename", "rename_noreplace", "rename_exchange",
  // "open_existing", "truncate", "change_mode", "unlink", "make_dir", "remove_dir") and the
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
  // A flush of the whole file system counts every file and folder below
  // this folder (and the folder itself) as flushed.
  std::filesystem::path flushed_with_file_system;

  // Folders (device and inode) that inspections place on a device of their
  // own, as if another file system were mounted there. Fill it before the
  // run; it is only read while the code under test runs.
  std::set<std::pair<dev_t, ino_t>> mounted;

  std::size_t operations() const { return count_.load(); }

  int stat_at(int dir_fd, const char* name, struct stat& st) override {
    int err = base::RealFs::stat_at(dir_fd, name, st);
    if (err == 0 && mounted.contains({st.st_dev, st.st_ino})) st.st_dev = ~st.st_dev;
    return err;
  }
  bool crashed() const { return count_.load() >= crash_at; }

  int create_new(int dir_fd, const char* name, mode_t mode, base::UniqueFd& out) override {
    if (int err = step("create_new", name)) return err;
    return base::RealFs::create_new(dir_fd, name, mode, out);
  }
  int write_all(int fd, std::string_view bytes) override {
    if (int err = step("write_all", "")) return err;
    changed(fd);
    return base::RealFs::write_all(fd, bytes);
  }
  int open_existing(int dir_fd, const char* name, base::UniqueFd& out) override {
    if (int err = step("open_existing", name)) return err;
    return base::RealFs::open_existing(dir_fd, name, out);
  }
  int truncate(int fd, off_t length) override {
    if (int err = step("truncate", "")) return err;
    changed(fd);
    return base::RealFs::truncate(fd, length);
  }
  int change_mode(int fd, mode_t mode) override {
    if (int err = step("change_mode", "")) return err;
    return base::RealFs::change_mode(fd, mode);
  }
  int rename_exchange(int from_dir, const char* from, int to_dir, const char* to) override {
    if (int err = step("rename_exchange", from)) return err;
    return base::RealFs::rename_exchange(from_dir, from, to_dir, to);
  }
  int sync(int fd) override {
    if (int err = step("sync", "")) return err;
    int err = real_flush ? base::RealFs::sync(fd) : 0;
    struct stat st {};
    if (err == 0 && ::fstat(fd, &st) == 0) {
      std::lock_guard lock(mutex_);
      synced.emplace(st.st_dev, st.st_ino);
    }
    return err;
  }
  int sync_file_system(int fd) override {
    if (int err = step("sync_file_system", "")) return err;
    int err = real_flush ? base::RealFs::sync_file_system(fd) : 0;
    if (err == 0 && !flushed_with_file_system.empty()) {
      std::lock_guard lock(mutex_);
      auto note = [&](const std::filesystem::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) synced.emplace(st.st_dev, st.st_ino);
      };
      note(flushed_with_file_system);
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(flushed_with_file_system, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        note(it->path());
    }
    return err;
  }
  int rename(int from_dir, const char* from, int to_dir, const char* to) override {
    if (int err = step("rename", from)) return err;
    return base::RealFs::rename(from_dir, from, to_dir, to);
  }
  int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) override {
    if (int err = step("rename_noreplace", from)) return err;
    return base::RealFs::rename_noreplace(from_dir, from, to_dir, to);
  }
  int unlink(int dir_fd, const char* name) override {
    if (int err = step("unlink", name)) return err;
    return base::RealFs::unlink(dir_fd, name);
  }
  int make_dir(int dir_fd, const char* name, mode_t mode) override {
    if (int err = step("make_dir", name)) return err;
    return base::RealFs::make_dir(dir_fd, name, mode);
  }
  int remove_dir(int dir_fd, const char* name) override {
    if (int err = step("remove_dir", name)) return err;
    return base::RealFs::remove_dir(dir_fd, name);
  }

 private:
  int step(const std::string& op, const std::string& name) {
    if (count_.fetch_add(1) + 1 >= crash_at) return EIO;
    std::lock_guard lock(mutex_);
    if (hook) return hook(op, name);
    return 0;
  }

  // A file written to again needs a new flush.
  void changed(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    std::lock_guard lock(mutex_);
    synced.erase({st.st_dev, st.st_ino});
  }

  std::atomic<std::size_t> count_{0};
  std::mutex mutex_;
};

}  // namespace norvelta::test_support
