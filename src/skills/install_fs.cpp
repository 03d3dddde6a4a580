#include "skills/install_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace norvelta::skills {

int RealFs::stat_at(int dir_fd, const char* name, struct stat& st) {
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int RealFs::open_dir(int dir_fd, const char* name, base::UniqueFd& out) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  out = base::UniqueFd(fd);
  return 0;
}

int RealFs::list_dir(int dir_fd, std::vector<std::string>& names) {
  names.clear();
  return base::list_dir_names(dir_fd, names);
}

int RealFs::create_new(int dir_fd, const char* name, mode_t mode, base::UniqueFd& out) {
  int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  out = base::UniqueFd(fd);
  return 0;
}

int RealFs::write_all(int fd, std::string_view bytes) { return base::write_all(fd, bytes); }

int RealFs::sync(int fd) {
  if (::fsync(fd) == 0) return 0;
  // Some file systems cannot flush a directory; that is not a failure of
  // the data we wrote.
  return errno == EINVAL ? 0 : errno;
}

namespace {

// A flush of a whole file system writes out everything that waits to be
// written on it, other programs' data too, so it is only worth it while
// little waits: with a large file being copied it could take seconds where
// the flushes of a few small files take milliseconds.
constexpr unsigned long long kMostUnwrittenKiB = 16 * 1024;

// Dirty and Writeback of /proc/meminfo, in KiB; nullopt when unknown.
std::optional<unsigned long long> unwritten_kib() {
  int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[8192];
  ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  buffer[got] = '\0';
  unsigned long long total = 0;
  for (const char* key : {"\nDirty:", "\nWriteback:"}) {
    const char* at = std::strstr(buffer, key);
    if (!at) return std::nullopt;
    total += std::strtoull(at + std::strlen(key), nullptr, 10);
  }
  return total;
}

}  // namespace

int RealFs::sync_file_system(int fd) {
  auto unwritten = unwritten_kib();
  if (!unwritten || *unwritten > kMostUnwrittenKiB) return ENOSYS;
  return ::syncfs(fd) == 0 ? 0 : errno;
}

void RealFs::start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

int RealFs::rename(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

int RealFs::rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int RealFs::rename_exchange(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat2(from_dir, from, to_dir, to, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

int RealFs::open_existing(int dir_fd, const char* name, base::UniqueFd& out) {
  // Non-blocking, so that a FIFO planted at the name cannot hang the open.
  int fd = ::openat(dir_fd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  base::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  out = std::move(file);
  return 0;
}

int RealFs::truncate(int fd, off_t length) { return ::ftruncate(fd, length) == 0 ? 0 : errno; }

int RealFs::unlink(int dir_fd, const char* name) { return ::unlinkat(dir_fd, name, 0) == 0 ? 0 : errno; }

int RealFs::make_dir(int dir_fd, const char* name, mode_t mode) {
  return ::mkdirat(dir_fd, name, mode) == 0 ? 0 : errno;
}

int RealFs::remove_dir(int dir_fd, const char* name) {
  return ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

Fs& real_fs() {
  static RealFs instance;
  return instance;
}

int remove_entry(Fs& fs, int dir_fd, const char* name) {
  struct stat st {};
  if (int err = fs.stat_at(dir_fd, name, st)) return err;
  if (!S_ISDIR(st.st_mode)) return fs.unlink(dir_fd, name);
  base::UniqueFd child;
  if (int err = fs.open_dir(dir_fd, name, child)) return err;
  std::vector<std::string> names;
  if (int err = fs.list_dir(child.get(), names)) return err;
  for (const auto& entry : names) {
    int err = remove_entry(fs, child.get(), entry.c_str());
    // Something else removed it first: the goal is reached.
    if (err != 0 && err != ENOENT) return err;
  }
  child = base::UniqueFd();
  return fs.remove_dir(dir_fd, name);
}

int sync_dir(Fs& fs, int dir_fd, const char* name) {
  base::UniqueFd dir;
  if (int err = fs.open_dir(dir_fd, name, dir)) return err;
  return fs.sync(dir.get());
}

}  // namespace norvelta::skills
