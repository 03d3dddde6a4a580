#pragma once
// The file-system seam. Every durable change to disk (installs, sync, the
// update pointer, saved documents) goes through an Fs, so that tests can
// stop the sequence at any single operation (as a crash or power loss
// would) and then check what the next run makes of the leftovers. Operations are relative to an
// open directory (or AT_FDCWD with a full path) and never follow a symbolic
// link in their last component. They answer 0 or the errno of the failure.
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace norvelta::base {

class Fs {
 public:
  virtual ~Fs() = default;

  // Inspection (lstat semantics). Read-only, so never a crash point.
  virtual int stat_at(int dir_fd, const char* name, struct stat& st) = 0;
  // Opens a real directory (not a link to one) for reading, listing,
  // relative operations and fsync. Read-only, never a crash point.
  virtual int open_dir(int dir_fd, const char* name, UniqueFd& out) = 0;
  // Names of the entries of an open directory, "." and ".." left out.
  virtual int list_dir(int dir_fd, std::vector<std::string>& names) = 0;

  // Creates a new regular file for writing; fails when anything exists at
  // the name, a dangling link included.
  virtual int create_new(int dir_fd, const char* name, mode_t mode, UniqueFd& out) = 0;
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
  virtual int open_existing(int dir_fd, const char* name, UniqueFd& out) = 0;
  // Sets the length of an open file.
  virtual int truncate(int fd, off_t length) = 0;
  // Sets the permission bits of an open file (no umask applied).
  virtual int change_mode(int fd, mode_t mode) = 0;
  virtual int unlink(int dir_fd, const char* name) = 0;
  virtual int make_dir(int dir_fd, const char* name, mode_t mode) = 0;
  virtual int remove_dir(int dir_fd, const char* name) = 0;
};

// The operating system's file system.
class RealFs : public Fs {
 public:
  int stat_at(int dir_fd, const char* name, struct stat& st) override;
  int open_dir(int dir_fd, const char* name, UniqueFd& out) override;
  int list_dir(int dir_fd, std::vector<std::string>& names) override;
  int create_new(int dir_fd, const char* name, mode_t mode, UniqueFd& out) override;
  int write_all(int fd, std::string_view bytes) override;
  int sync(int fd) override;
  int sync_file_system(int fd) override;
  void start_writeback(int fd) override;
  int rename(int from_dir, const char* from, int to_dir, const char* to) override;
  int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) override;
  int rename_exchange(int from_dir, const char* from, int to_dir, const char* to) override;
  int open_existing(int dir_fd, const char* name, UniqueFd& out) override;
  int truncate(int fd, off_t length) override;
  int change_mode(int fd, mode_t mode) override;
  int unlink(int dir_fd, const char* name) override;
  int make_dir(int dir_fd, const char* name, mode_t mode) override;
  int remove_dir(int dir_fd, const char* name) override;
};

// The process-wide RealFs.
Fs& real_fs();

// Why a removal stopped.
struct RemovalError {
  // The errno that stopped it (0: it did not); EXDEV when it met a mount
  // point: a folder on another file system than the folder that holds it,
  // or one where a folder of the same file system is bind-mounted.
  int code = 0;
  // With EXDEV: that folder (a mount point), as the removed name followed
  // by the names below it.
  std::filesystem::path mount;
  explicit operator bool() const { return code != 0; }
  // The failure as text: "cannot remove {path}: another file system is
  // mounted there", the path being `dir` (the folder the removal's name is
  // relative to; empty for a full path) joined with `mount`, else the OS
  // error text.
  std::string text(const std::filesystem::path& dir = {}) const;
};

// Removes the entry `name` of `dir_fd`: a real directory with everything
// below it, anything else (a symbolic link included) by unlinking it, so a
// link's target is never touched. Every level is opened relative to its
// parent without following links, and only the folder being emptied is held
// open (besides the top one), so any depth takes a few descriptors: a
// folder is left through "..", after a check that this leads back to the
// folder it came from. A mount point is never entered: a folder on another
// device than its parent (a file system mounted there), or on another mount
// of the same device (a bind mount, which shows a folder from elsewhere,
// the person's own project say). The removal stops with EXDEV and leaves
// it, and everything on it, as it was; the mount itself stays too. Folders
// of the process's user that lack write or search permission for it (made
// read-only) are given both before they are emptied; other users' folders
// are never changed.
// Entries that vanish meanwhile count as removed, but a missing `name` is
// an error (ENOENT) so that callers can tell. Up to `width` threads unlink
// the files of a folder side by side.
RemovalError remove_tree_at(Fs& fs, int dir_fd, const char* name, std::size_t width = 1);

// remove_tree_at's errno: 0 on success.
int remove_entry(Fs& fs, int dir_fd, const char* name);

// The folder step of a removal that unlinks first: given the error of
// unlinking `name`, opens it as a real folder (not a link) when that error
// says it may be one (EISDIR, or EPERM where POSIX allows it). Answers 0
// with `out` open, or the error to report: the unlink's own when the name
// is not a folder after all.
int open_folder_to_remove(Fs& fs, int dir_fd, const char* name, int unlink_error, UniqueFd& out);

// fsync of the directory `name` of `dir_fd` (or of `dir_fd` itself when
// name is "."): makes new, renamed and removed entries in it durable.
int sync_dir(Fs& fs, int dir_fd, const char* name);

// Whether anything is at `path`, a dangling link included (stat_at, so
// never a crash point).
bool entry_exists(Fs& fs, const std::filesystem::path& path);

// The step of a durable write that failed.
enum class DurableStep : unsigned char { none, create, write, mode, sync, rename };

struct DurableError {
  DurableStep step = DurableStep::none;
  int code = 0;  // errno of the failed operation; 0: none failed
  explicit operator bool() const { return code != 0; }
};

// A new file that replaces its target durably: created under a fresh name
// (`prefix` and a random suffix) in the target's folder, written, flushed,
// then renamed over the target. Until it is published, the destructor
// removes it, so a failure leaves the previous target untouched.
class DurableFile {
 public:
  DurableFile() = default;
  DurableFile(DurableFile&& other) noexcept;
  DurableFile& operator=(DurableFile&& other) noexcept;
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;
  ~DurableFile();

  // Creates the file (with `mode`, less the umask) in `folder`; a taken name
  // is never reused, a few fresh ones are tried. 0 or the errno.
  static int create(Fs& fs, const std::filesystem::path& folder, DurableFile& out, mode_t mode = 0600,
                    std::string_view prefix = ".tmp");

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // Appends bytes (errno or 0).
  int write(std::string_view bytes);
  // Sets the exact permission bits (errno or 0).
  int set_mode(mode_t mode);
  // Flushes the file's data (errno or 0); once done, publish does not
  // flush again.
  int flush();
  // Flushes the file, closes it and renames it over `target`. On failure the
  // file stays temporary (and goes with this object).
  DurableError publish(const std::filesystem::path& target);
  // Removes the file now unless it was published.
  void discard();

 private:
  Fs* fs_ = nullptr;
  std::filesystem::path path_;
  UniqueFd fd_;
  bool flushed_ = false;
};

struct DurableOptions {
  mode_t mode = 0600;                   // of the new file, less the umask
  std::optional<mode_t> exact_mode;     // set on the new file before its flush
  std::string_view prefix = ".tmp";     // of the temporary name
  bool flush_folder = true;             // flush the folder after the rename
};

struct DurableOutcome {
  DurableError error;             // the failed step, the previous target kept
  std::filesystem::path temp;     // the temporary file's path (for messages)
  // Once the rename is done the file counts as written: a failed flush of
  // its folder only means the rename may not survive a power loss.
  int folder_error = 0;
};

// Replaces `target` with `bytes`: temporary file, write, flush, rename over
// the target, flush of the folder (unless the options say otherwise).
DurableOutcome replace_file_durably(Fs& fs, const std::filesystem::path& target, std::string_view bytes,
                                    const DurableOptions& options = {});

// Flushes the folder `folder` (a link to a folder is followed), so that a
// rename into it survives a power loss. 0 or the errno.
int sync_folder(Fs& fs, const std::filesystem::path& folder);

}  // namespace norvelta::base
