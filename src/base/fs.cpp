#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include <openssl/rand.h>

#include "base/error.h"

namespace norvelta::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<RegularFile> open_regular(const fs::path& path, Follow follow, int dir_fd) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (follow == Follow::no_final_link) flags |= O_NOFOLLOW;
  int fd = ::openat(dir_fd, path.c_str(), flags);
  if (fd < 0) return fail(os_error_text(errno), ErrorKind::os, errno);
  RegularFile file{UniqueFd(fd), {}};
  if (::fstat(fd, &file.st) != 0) return fail(os_error_text(errno), ErrorKind::os, errno);
  if (!S_ISREG(file.st.st_mode)) return fail("not a regular file", ErrorKind::not_regular_file);
  // Regular files never block; clear the flag so reads behave normally.
  int current = ::fcntl(fd, F_GETFL);
  if (current >= 0) ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK);
  return file;
}

Result<std::string> read_up_to(int fd, std::size_t limit) {
  std::string data;
  std::size_t want = limit == static_cast<std::size_t>(-1) ? limit : limit + 1;
  char buffer[65536];
  while (data.size() < want) {
    std::size_t chunk = std::min(sizeof buffer, want - data.size());
    ssize_t n = ::read(fd, buffer, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

Result<std::string> read_regular_file(const fs::path& path, std::size_t limit, Follow follow) {
  auto file = open_regular(path, follow);
  if (!file) return fail(file.error());
  return read_up_to(file->fd.get(), limit);
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Status fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  UniqueFd guard(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) return fail(os_error_text(errno));
  return {};
}

int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

int list_dir_names(int dir_fd, std::vector<std::string>& names) {
  // readdir moves the descriptor's position; a fresh descriptor of the same
  // folder leaves the caller's usable for relative operations.
  int copy = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    int err = errno;
    ::close(copy);
    return err;
  }
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  return err;
}

namespace {

// A folder on the walk's path from its root: its name in its parent, its
// identity (to check the way back up) and the subfolders still to enter.
struct WalkFrame {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> subfolders;
};

int open_folder_at(int dir_fd, const char* name) {
  return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool same_folder(int fd, const WalkFrame& frame, int& err) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = errno;
    return false;
  }
  err = 0;
  return st.st_dev == frame.dev && st.st_ino == frame.ino;
}

// Hands every entry of the folder open as `fd` to `visit` and remembers its
// subfolders in `frame`.
int scan_folder(int fd, WalkFrame& frame, const TreeVisit& visit) {
  std::vector<std::string> names;
  if (int err = list_dir_names(fd, names); err != 0) return err;
  for (std::string& name : names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (int stop = visit(fd, name, st); stop != 0) return stop;
    if (S_ISDIR(st.st_mode)) frame.subfolders.push_back(std::move(name));
  }
  return 0;
}

// The folder of `frames.back()`, reached from its child `child_fd` through
// "..". When ".." leads elsewhere (the child was moved meanwhile), the
// folder is found again from the root, one name at a time, each checked.
int open_parent(int child_fd, int root_fd, const std::vector<WalkFrame>& frames, UniqueFd& out) {
  int err = 0;
  UniqueFd up(::openat(child_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!up) return errno;
  if (same_folder(up.get(), frames.back(), err)) {
    out = std::move(up);
    return 0;
  }
  if (err != 0) return err;
  UniqueFd at;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    UniqueFd next(open_folder_at(at ? at.get() : root_fd, frames[i].name.c_str()));
    if (!next) return errno;
    if (!same_folder(next.get(), frames[i], err)) return err != 0 ? err : ENOENT;
    at = std::move(next);
  }
  out = std::move(at);
  return 0;
}

}  // namespace

int walk_tree(int root_fd, const TreeVisit& visit, const TreeLeave& leave) {
  std::vector<WalkFrame> frames(1);
  {
    struct stat st {};
    if (::fstat(root_fd, &st) != 0) return errno;
    frames[0].dev = st.st_dev;
    frames[0].ino = st.st_ino;
  }
  // Only the folder being worked on is held open (besides the caller's
  // root); its ancestors are found again through "..".
  UniqueFd owned;
  int current = root_fd;
  if (int stop = scan_folder(current, frames.back(), visit); stop != 0) return stop;
  for (;;) {
    WalkFrame& frame = frames.back();
    if (!frame.subfolders.empty()) {
      // The subfolder found last is entered first.
      std::string name = std::move(frame.subfolders.back());
      frame.subfolders.pop_back();
      UniqueFd child(open_folder_at(current, name.c_str()));
      if (!child) {
        if (errno == ENOENT) continue;
        return errno;
      }
      struct stat st {};
      if (::fstat(child.get(), &st) != 0) return errno;
      frames.push_back(WalkFrame{std::move(name), st.st_dev, st.st_ino, {}});
      owned = std::move(child);
      current = owned.get();
      if (int stop = scan_folder(current, frames.back(), visit); stop != 0) return stop;
      continue;
    }
    if (frames.size() == 1) return 0;
    std::string done = std::move(frames.back().name);
    frames.pop_back();
    if (frames.size() == 1) {
      owned = UniqueFd();
      current = root_fd;
    } else {
      UniqueFd parent;
      if (int err = open_parent(current, root_fd, frames, parent); err != 0) return err;
      owned = std::move(parent);
      current = owned.get();
    }
    if (leave) {
      if (int stop = leave(current, done); stop != 0) return stop;
    }
  }
}

std::string random_suffix() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string out;
  for (unsigned char b : bytes) out.push_back(alphabet[b % 62]);
  return out;
}

}  // namespace norvelta::base
