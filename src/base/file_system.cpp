#include "base/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace norvelta::base {

int RealFs::stat_at(int dir_fd, const char* name, struct stat& st) {
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int RealFs::open_dir(int dir_fd, const char* name, UniqueFd& out) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  out = UniqueFd(fd);
  return 0;
}

int RealFs::list_dir(int dir_fd, std::vector<std::string>& names) {
  names.clear();
  return list_dir_names(dir_fd, names);
}

int RealFs::create_new(int dir_fd, const char* name, mode_t mode, UniqueFd& out) {
  int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  out = UniqueFd(fd);
  return 0;
}

int RealFs::write_all(int fd, std::string_view bytes) { return base::write_all(fd, bytes); }

int RealFs::sync(int fd) {
  int result = ::fsync(fd);
  while (result != 0 && errno == EINTR) result = ::fsync(fd);
  if (result == 0) return 0;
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

int RealFs::open_existing(int dir_fd, const char* name, UniqueFd& out) {
  // Non-blocking, so that a FIFO planted at the name cannot hang the open.
  int fd = ::openat(dir_fd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  out = std::move(file);
  return 0;
}

int RealFs::truncate(int fd, off_t length) { return ::ftruncate(fd, length) == 0 ? 0 : errno; }

int RealFs::change_mode(int fd, mode_t mode) { return ::fchmod(fd, mode) == 0 ? 0 : errno; }

int RealFs::unlink(int dir_fd, const char* name) { return ::unlinkat(dir_fd, name, 0) == 0 ? 0 : errno; }

int RealFs::make_dir(int dir_fd, const char* name, mode_t mode) {
  return ::mkdirat(dir_fd, name, mode) == 0 ? 0 : errno;
}

int RealFs::remove_dir(int dir_fd, const char* name) { return ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno; }

Fs& real_fs() {
  static RealFs instance;
  return instance;
}

int open_folder_to_remove(Fs& fs, int dir_fd, const char* name, int unlink_error, UniqueFd& out) {
  // unlink(2) answers EISDIR for a folder on Linux and EPERM where POSIX
  // allows it; EPERM also means a file that may not be removed, so only a
  // name that opens as a real folder is one.
  if (unlink_error != EISDIR && unlink_error != EPERM) return unlink_error;
  int err = fs.open_dir(dir_fd, name, out);
  if (err == ENOTDIR || err == ELOOP) return unlink_error;
  return err;
}

int remove_entry(Fs& fs, int dir_fd, const char* name) {
  // Most entries are files: unlinking at once saves a lookup of every name,
  // and a link is unlinked, never followed.
  int err = fs.unlink(dir_fd, name);
  if (err == 0) return 0;
  UniqueFd child;
  if (int open_err = open_folder_to_remove(fs, dir_fd, name, err, child)) return open_err;
  std::vector<std::string> names;
  if (int list_err = fs.list_dir(child.get(), names)) return list_err;
  for (const auto& entry : names) {
    int entry_err = remove_entry(fs, child.get(), entry.c_str());
    // Something else removed it first: the goal is reached.
    if (entry_err != 0 && entry_err != ENOENT) return entry_err;
  }
  child = UniqueFd();
  return fs.remove_dir(dir_fd, name);
}

int sync_dir(Fs& fs, int dir_fd, const char* name) {
  UniqueFd dir;
  if (int err = fs.open_dir(dir_fd, name, dir)) return err;
  return fs.sync(dir.get());
}

DurableFile::DurableFile(DurableFile&& other) noexcept
    : fs_(other.fs_), path_(std::move(other.path_)), fd_(std::move(other.fd_)), flushed_(other.flushed_) {
  other.path_.clear();
}

DurableFile& DurableFile::operator=(DurableFile&& other) noexcept {
  if (this != &other) {
    discard();
    fs_ = other.fs_;
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    flushed_ = other.flushed_;
    other.path_.clear();
  }
  return *this;
}

DurableFile::~DurableFile() { discard(); }

void DurableFile::discard() {
  fd_ = UniqueFd();
  if (!path_.empty() && fs_) (void)fs_->unlink(AT_FDCWD, path_.c_str());
  path_.clear();
}

int DurableFile::create(Fs& fs, const std::filesystem::path& folder, DurableFile& out, mode_t mode,
                        std::string_view prefix) {
  out.discard();
  int err = EEXIST;
  for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
    std::filesystem::path path = folder / (std::string(prefix) + random_suffix());
    UniqueFd fd;
    err = fs.create_new(AT_FDCWD, path.c_str(), mode, fd);
    if (err == 0) {
      out.fs_ = &fs;
      out.path_ = std::move(path);
      out.fd_ = std::move(fd);
      out.flushed_ = false;
      return 0;
    }
    out.path_ = std::move(path);  // named in the caller's message
  }
  out.fs_ = nullptr;
  return err;
}

int DurableFile::write(std::string_view bytes) {
  flushed_ = false;
  return fs_->write_all(fd_.get(), bytes);
}

int DurableFile::flush() {
  if (int err = fs_->sync(fd_.get())) return err;
  flushed_ = true;
  return 0;
}

int DurableFile::set_mode(mode_t mode) {
  flushed_ = false;
  return fs_->change_mode(fd_.get(), mode);
}

DurableError DurableFile::publish(const std::filesystem::path& target) {
  if (!flushed_) {
    if (int err = flush()) return {DurableStep::sync, err};
  }
  fd_ = UniqueFd();
  if (int err = fs_->rename(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str())) return {DurableStep::rename, err};
  path_.clear();
  return {};
}

bool entry_exists(Fs& fs, const std::filesystem::path& path) {
  struct stat st {};
  return fs.stat_at(AT_FDCWD, path.c_str(), st) == 0;
}

int sync_folder(Fs& fs, const std::filesystem::path& folder) {
  // "folder/." opens the folder a link names; open_dir never follows a link
  // in the last component.
  return sync_dir(fs, AT_FDCWD, (folder / ".").c_str());
}

DurableOutcome replace_file_durably(Fs& fs, const std::filesystem::path& target, std::string_view bytes,
                                    const DurableOptions& options) {
  DurableOutcome outcome;
  std::filesystem::path folder = target.parent_path();
  DurableFile file;
  if (int err = DurableFile::create(fs, folder, file, options.mode, options.prefix)) {
    outcome.temp = file.path();
    outcome.error = {DurableStep::create, err};
    return outcome;
  }
  outcome.temp = file.path();
  if (int err = file.write(bytes)) {
    outcome.error = {DurableStep::write, err};
    return outcome;
  }
  if (options.exact_mode) {
    if (int err = file.set_mode(*options.exact_mode)) {
      outcome.error = {DurableStep::mode, err};
      return outcome;
    }
  }
  if (auto failed = file.publish(target)) {
    outcome.error = failed;
    return outcome;
  }
  if (options.flush_folder) outcome.folder_error = sync_folder(fs, folder);
  return outcome;
}

}  // namespace norvelta::base
