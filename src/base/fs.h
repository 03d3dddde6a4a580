#pragma once
// File-system building blocks with the safety rules every module follows:
// reads of files found on disk never block on FIFOs or devices and never read
// more than their limit; durable writes are flushed file and folder; renames
// that must not replace say so; recursive removal never follows links.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvelta::base {

namespace fs = std::filesystem;

// An open file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct RegularFile {
  UniqueFd fd;
  struct stat st {};
};

enum class Follow { links, no_final_link };

// Opens `path` read-only, non-blocking and close-on-exec, and requires a
// regular file (fstat). Errors: the OS error text (kind `os`, with its
// errno), or "not a regular file" (kind `not_regular_file`) for FIFOs,
// devices, sockets and folders. `dir_fd` makes `path` relative.
Result<RegularFile> open_regular(const fs::path& path, Follow follow = Follow::links, int dir_fd = AT_FDCWD);

// Reads at most `limit` + 1 bytes from `fd` (so callers can tell "over the
// limit" by size() > limit). Errors are OS error texts.
Result<std::string> read_up_to(int fd, std::size_t limit);

// Reads a whole file found on disk, safely (open_regular + read_up_to).
Result<std::string> read_regular_file(const fs::path& path, std::size_t limit, Follow follow = Follow::links);

// Writes all of `bytes` to `fd`, retrying short writes and interruptions.
// Returns 0, or the errno that stopped it.
int write_all(int fd, std::string_view bytes);

// fsync of a folder (so a rename or a new entry in it survives power loss).
Status fsync_dir(const fs::path& dir);

// rename that fails with EEXIST instead of replacing (renameat2 NOREPLACE).
// Returns the errno on failure, 0 on success.
int rename_noreplace(const fs::path& from, const fs::path& to);

// Removes `path` and, when it is a real folder, everything below it, without
// ever following a symbolic link (a link is removed, never its target) or
// entering a mount point, whatever the depth of the tree (see
// remove_tree_at in base/file_system.h). A missing path is success. Errors
// are the texts of RemovalError::text.
Status remove_tree(const fs::path& path);

// Called by walk_tree for each entry: the folder that holds it (open, for
// *at calls until the callback returns), its name and its lstat.
using TreeVisit = std::function<int(int dir_fd, const std::string& name, const struct stat& st)>;
// Called once everything below the folder `name` of `dir_fd` was walked.
using TreeLeave = std::function<int(int dir_fd, const std::string& name)>;

// Walks everything below the folder open as `root_fd`, depth first, never
// following a symbolic link. It holds a few descriptors and no path
// whatever the depth: a folder is entered relative to its parent and left
// through "..", after a check that this leads back to the folder it came
// from. `visit` sees every entry of a folder before any subfolder of it is
// entered (the one found last first); `leave` (may be empty) follows once a
// subfolder is done. A callback answers 0 to go on; anything else stops the
// walk and is its answer, as is the errno of a failure of the walk itself.
// Entries that vanish while the walk runs are skipped.
int walk_tree(int root_fd, const TreeVisit& visit, const TreeLeave& leave = {});

// Appends the names of the entries of the folder open as `dir_fd` ("." and
// ".." left out) to `names`, in the order the system lists them. It reads
// through a fresh descriptor of the folder, so the position of `dir_fd`
// stays as it was. Returns 0, or the errno that stopped the listing.
int list_dir_names(int dir_fd, std::vector<std::string>& names);

// 6 random characters from [A-Za-z0-9] for temporary names.
std::string random_suffix();

}  // namespace norvelta::base
