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
  if (fd < 0) return fail(os_error_text(errno));
  RegularFile file{UniqueFd(fd), {}};
  if (::fstat(fd, &file.st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(file.st.st_mode)) return fail("not a regular file");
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

// Removes everything inside the folder open as `dir_fd`, never following a
// link: entries are inspected with fstatat(AT_SYMLINK_NOFOLLOW) and folders
// are opened with O_NOFOLLOW|O_DIRECTORY relative to their parent.
int remove_contents(int dir_fd) {
  int dup_fd = ::dup(dir_fd);
  if (dup_fd < 0) return errno;
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    int err = errno;
    ::close(dup_fd);
    return err;
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (S_ISDIR(st.st_mode)) {
      int child = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return errno;
      int err = remove_contents(child);
      ::close(child);
      if (err != 0) return err;
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

Status remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(os_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
    return {};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  int err = remove_contents(fd);
  ::close(fd);
  if (err != 0) return fail(os_error_text(err));
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  return {};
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
