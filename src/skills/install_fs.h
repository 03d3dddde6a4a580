#pragma once
// The file-system seam of the staged installer. Every change the installer
// makes to disk goes through an Fs, so that tests can stop the sequence at
// any single operation (as a crash or power loss would) and then check what
// the next install makes of the leftovers. Operations are relative to an
// open directory (or AT_FDCWD with a full path) and never follow a symbolic
// link in their last component. They answer 0 or the errno of the failure.
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace norvelta::skills {

class Fs {
 public:
  virtual ~Fs() = default;

  // Inspection (lstat semantics). Read-only, so never a crash point.
  virtual int stat_at(int dir_fd, const char* name, struct stat& st) = 0;
  // Opens a real directory (not a link to one) for reading, listing,
  // relative operations and fsync. Read-only, never a crash point.
  virtual int open_dir(int dir_fd, const char* name, base::UniqueFd& out) = 0;
  // Names of the entries of an open directory, "." and ".." left out.
  virtual int list_dir(int dir_fd, std::vector<std::string>& names) = 0;

  // Creates a new regular file for writing; fails when anything exists at
  // the name, a dangling link included.
  virtual int create_new(int dir_fd, const char* name, mode_t mode, base::UniqueFd& out) = 0;
  // Writes every byte (short writes and EINTR retried).
  virtual int write_all(int fd, std::string_view bytes) = 0;
  // Flushes a file or a directory to stable storage. Installers call an Fs
  // from several threads at once (on different entries), so an
  // implementation must allow that.
  virtual int sync(int fd) = 0;
  // Flushes everything of the file system that holds `fd` (its data, its
  // files and its folders) to stable storage: one request in place of one
  // flush per file. ENOSYS: not available, or not worth it now because much
  // else waits to be written; flush each file instead.
  virtual int sync_file_system(int fd) {
    (void)fd;
    return ENOSYS;
  }
  // Hint: start writing the file's data back now, without waiting, so that
  // a later sync finds little left to do. Changes nothing visible.
  virtual void start_writeback(int fd) { (void)fd; }
  virtual int rename(int from_dir, const char* from, int to_dir, const char* to) = 0;
  // rename that fails with EEXIST instead of replacing anything.
  virtual int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) = 0;
  // Swaps two existing entries in one step. EINVAL or ENOSYS where the file
  // system cannot.
  virtual int rename_exchange(int from_dir, const char* from, int to_dir, const char* to) = 0;
  // Opens an existing regular file (not a link) for writing from its start.
  virtual int open_existing(int dir_fd, const char* name, base::UniqueFd& out) = 0;
  // Sets the length of an open file.
  virtual int truncate(int fd, off_t length) = 0;
  virtual int unlink(int dir_fd, const char* name) = 0;
  virtual int make_dir(int dir_fd, const char* name, mode_t mode) = 0;
  virtual int remove_dir(int dir_fd, const char* name) = 0;
};

// The operating system's file system.
class RealFs : public Fs {
 public:
  int stat_at(int dir_fd, const char* name, struct stat& st) override;
  int open_dir(int dir_fd, const char* name, base::UniqueFd& out) override;
  int list_dir(int dir_fd, std::vector<std::string>& names) override;
  int create_new(int dir_fd, const char* name, mode_t mode, base::UniqueFd& out) override;
  int write_all(int fd, std::string_view bytes) override;
  int sync(int fd) override;
  int sync_file_system(int fd) override;
  void start_writeback(int fd) override;
  int rename(int from_dir, const char* from, int to_dir, const char* to) override;
  int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) override;
  int rename_exchange(int from_dir, const char* from, int to_dir, const char* to) override;
  int open_existing(int dir_fd, const char* name, base::UniqueFd& out) override;
  int truncate(int fd, off_t length) override;
  int unlink(int dir_fd, const char* name) override;
  int make_dir(int dir_fd, const char* name, mode_t mode) override;
  int remove_dir(int dir_fd, const char* name) override;
};

// The process-wide RealFs.
Fs& real_fs();

// Removes the entry `name` of `dir_fd`: a real directory with everything
// below it, anything else (a symbolic link included) by unlinking it, so a
// link's target is never touched. Every level is opened relative to its
// parent without following links. A missing entry is an error (ENOENT) so
// that callers can tell; 0 on success.
int remove_entry(Fs& fs, int dir_fd, const char* name);

// fsync of the directory `name` of `dir_fd` (or of `dir_fd` itself when
// name is "."): makes new, renamed and removed entries in it durable.
int sync_dir(Fs& fs, int dir_fd, const char* name);

}  // namespace norvelta::skills
