#include "base/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/parallel.h"
#include "base/paths.h"

// Older C library headers may lack the names of these statx bits (Linux
// 5.8); the kernel's values are fixed.
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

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

namespace {

// An entry's answer before anything was asked (a parallel unlink stopped
// early); no errno has this value.
constexpr int kNotTried = -1;

// A folder on the removal's way down from its top: its name in its parent,
// its identity (to check the way back up) and its subfolders still to go,
// each with the answer of its unlink, which the folder step needs.
struct RemovalFrame {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  std::optional<std::uint64_t> mount_id;  // when the kernel reports it
  std::vector<std::pair<std::string, int>> subfolders;
};

// Unlinks every entry of the folder open as `fd`, from up to `width`
// threads, and keeps those that may be folders in `frame`. Most entries
// are files: unlinking at once saves a lookup of every name, and a link is
// unlinked, never followed.
//
// Side by side, the unlinks overlap their waits: on file systems that
// discard freed blocks at once (ext4 mounted with "discard") each unlink of
// a file with data waits for a device round trip, so one after the other,
// removing a skill of a thousand small files took longer than installing it.
int unlink_files(Fs& fs, int fd, RemovalFrame& frame, std::size_t width) {
  constexpr std::size_t kEntriesPerThread = 8;  // below this, a helper is not worth it
  std::vector<std::string> names;
  if (int err = fs.list_dir(fd, names)) return err;
  auto refused = [](int err) { return err != 0 && err != ENOENT && err != EISDIR && err != EPERM; };
  std::vector<int> answers(names.size(), kNotTried);
  std::atomic<bool> stop{false};
  auto unlink_one = [&](std::size_t i) {
    if (stop.load(std::memory_order_relaxed)) return;
    answers[i] = fs.unlink(fd, names[i].c_str());
    if (refused(answers[i])) stop.store(true, std::memory_order_relaxed);
  };
  std::size_t threads = std::min(width, names.size() / kEntriesPerThread + 1);
  if (threads > 1) {
    parallel_for(names.size(), threads, unlink_one);
  } else {
    for (std::size_t i = 0; i < names.size() && !stop.load(); ++i) unlink_one(i);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (refused(answers[i]) && answers[i] != kNotTried) return answers[i];
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (answers[i] == EISDIR || answers[i] == EPERM) frame.subfolders.emplace_back(std::move(names[i]), answers[i]);
  }
  return 0;
}

// The device and inode of the folder open as `fd`.
int identify(Fs& fs, int fd, struct stat& st) { return fs.stat_at(fd, ".", st); }

// Where the entry `name` of `dir_fd` lies among the mounts ("" for the
// folder open as `dir_fd` itself).
struct MountPlace {
  std::optional<std::uint64_t> id;  // the mount's id, when the kernel reports it
  bool root_known = false;          // whether the kernel tells mount roots
  bool root = false;                // the root of a mount: a mount point
};

// A bind mount shows a folder of the same file system at a second place,
// so its device is its parent's: only the mount tells it apart. statx
// reports the mount's id and whether an entry is a mount's root (Linux 5.8
// on); where it reports neither, or a sandbox refuses statx itself, the
// device remains the only sign.
int mount_place(int dir_fd, const char* name, MountPlace& out) {
  out = MountPlace{};
  struct statx sx {};
  int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir_fd, name, flags, STATX_MNT_ID, &sx) != 0) return errno == ENOSYS || errno == EPERM ? 0 : errno;
  if (sx.stx_mask & STATX_MNT_ID) out.id = sx.stx_mnt_id;
  out.root_known = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0;
  out.root = out.root_known && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return 0;
}

// A folder the person made read-only (chmod a-w, as some tools do with
// what they unpack) cannot be emptied as it is, and one without search
// permission cannot even be inspected through its "." and "..". As package
// managers do when they clear such trees, the removal gives the person's
// own folders back write and search permission before emptying them. The
// owner's permission bits are what the system applies to the owner, so
// they alone tell whether it is needed; folders of other users are never
// changed (the system would refuse anyway), and the change is made through
// the descriptor of the folder itself, never through a name a link could
// take.
bool closed_to_owner(const struct stat& st) {
  constexpr mode_t kNeeded = S_IWUSR | S_IXUSR;
  return st.st_uid == ::geteuid() && (st.st_mode & kNeeded) != kNeeded;
}

int open_up(Fs& fs, int fd, const struct stat& st) {
  return fs.change_mode(fd, (st.st_mode & 07777) | S_IWUSR | S_IXUSR);
}

// Checks the folder open as `fd` before it is emptied and describes it in
// `frame` (device, inode, mount). `parent` is the frame of the folder that
// holds it, or null for the removal's top, whose parent is reached through
// "..". EXDEV: the folder is a mount point, where another file system, or a
// folder of the same one (a bind mount), is mounted. A folder is opened up
// for its owner only once it is known to lie on its parent's mount: at
// once when the kernel tells that it is no mount's root (a folder that is
// not is on its parent's mount), else after the checks of device and mount
// id, which need search permission.
int check_folder(Fs& fs, int fd, const RemovalFrame* parent, RemovalFrame& frame) {
  MountPlace place;
  if (int err = mount_place(fd, "", place)) return err;
  if (place.root) return EXDEV;
  struct stat own {};
  if (::fstat(fd, &own) != 0) return errno;
  bool closed = closed_to_owner(own);
  if (closed && place.root_known) {
    if (int err = open_up(fs, fd, own)) return err;
    closed = false;
  }
  struct stat st {};
  if (int err = identify(fs, fd, st)) return err;
  dev_t parent_dev = 0;
  std::optional<std::uint64_t> parent_mount;
  if (parent) {
    parent_dev = parent->dev;
    parent_mount = parent->mount_id;
  } else {
    // The ".." of a mount point's root is the folder that holds the mount
    // point, so this also tells whether the top itself is one.
    struct stat up {};
    if (int err = fs.stat_at(fd, "..", up)) return err;
    MountPlace above;
    if (int err = mount_place(fd, "..", above)) return err;
    parent_dev = up.st_dev;
    parent_mount = above.id;
  }
  if (st.st_dev != parent_dev) return EXDEV;
  if (place.id && parent_mount && *place.id != *parent_mount) return EXDEV;
  if (closed) {
    if (int err = open_up(fs, fd, own)) return err;
  }
  frame.dev = st.st_dev;
  frame.ino = st.st_ino;
  frame.mount_id = place.id;
  return 0;
}

// Opens the subfolder `name` of the folder open as `parent_fd` (described
// by `parent`) to empty it, given the answer of its unlink. EXDEV: it is a
// mount point (see check_folder).
int enter_folder(Fs& fs, int parent_fd, const RemovalFrame& parent, const std::string& name, int unlink_error,
                 UniqueFd& out, RemovalFrame& frame) {
  UniqueFd child;
  if (int err = open_folder_to_remove(fs, parent_fd, name.c_str(), unlink_error, child)) return err;
  frame = RemovalFrame{name, 0, 0, {}, {}};
  if (int err = check_folder(fs, child.get(), &parent, frame)) return err;
  out = std::move(child);
  return 0;
}

// The folder of `frames.back()`, reached from its child `child_fd` through
// "..". When ".." leads elsewhere (the child was moved meanwhile), the
// folder is found again from the top, one name at a time, each checked.
int reopen_parent(Fs& fs, int child_fd, int top_fd, const std::vector<RemovalFrame>& frames, UniqueFd& out) {
  auto same = [&](int fd, const RemovalFrame& frame, int& err) {
    struct stat st {};
    err = identify(fs, fd, st);
    return err == 0 && st.st_dev == frame.dev && st.st_ino == frame.ino;
  };
  int err = 0;
  UniqueFd up;
  if (fs.open_dir(child_fd, "..", up) == 0 && same(up.get(), frames.back(), err)) {
    out = std::move(up);
    return 0;
  }
  UniqueFd at;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    UniqueFd next;
    if (int open_err = fs.open_dir(at ? at.get() : top_fd, frames[i].name.c_str(), next)) return open_err;
    if (!same(next.get(), frames[i], err)) return err != 0 ? err : ENOENT;
    at = std::move(next);
  }
  out = std::move(at);
  return 0;
}

// The path of the subfolder `name` of the folder of `frames.back()`.
std::filesystem::path path_below(const std::vector<RemovalFrame>& frames, const std::string& name) {
  std::filesystem::path path;
  for (const auto& frame : frames) path /= frame.name;
  return path / name;
}

}  // namespace

std::string RemovalError::text(const std::filesystem::path& dir) const {
  if (code == EXDEV && !mount.empty()) {
    return "cannot remove " + path_text(dir / mount) + ": another file system is mounted there";
  }
  return os_error_text(code);
}

RemovalError remove_tree_at(Fs& fs, int dir_fd, const char* name, std::size_t width) {
  int unlinked = fs.unlink(dir_fd, name);
  if (unlinked == 0) return {};
  UniqueFd top;
  if (int err = open_folder_to_remove(fs, dir_fd, name, unlinked, top)) return {err, {}};
  std::vector<RemovalFrame> frames(1);
  frames[0] = RemovalFrame{name, 0, 0, {}, {}};
  if (int err = check_folder(fs, top.get(), nullptr, frames[0])) {
    if (err == EXDEV) return {EXDEV, name};
    return {err, {}};
  }
  // Files go as they are met, each folder once everything below it is gone.
  UniqueFd owned;
  int current = top.get();
  if (int err = unlink_files(fs, current, frames.back(), width)) return {err, {}};
  for (;;) {
    if (!frames.back().subfolders.empty()) {
      auto [sub, unlink_error] = std::move(frames.back().subfolders.back());
      frames.back().subfolders.pop_back();
      UniqueFd child;
      RemovalFrame entered;
      int err = enter_folder(fs, current, frames.back(), sub, unlink_error, child, entered);
      if (err == ENOENT) continue;
      if (err == EXDEV) return {EXDEV, path_below(frames, sub)};
      if (err != 0) return {err, {}};
      frames.push_back(std::move(entered));
      owned = std::move(child);
      current = owned.get();
      if (int stop = unlink_files(fs, current, frames.back(), width)) return {stop, {}};
      continue;
    }
    if (frames.size() == 1) break;
    std::string done = std::move(frames.back().name);
    frames.pop_back();
    if (frames.size() == 1) {
      owned = UniqueFd();
      current = top.get();
    } else {
      UniqueFd parent;
      if (int err = reopen_parent(fs, current, top.get(), frames, parent)) return {err, {}};
      owned = std::move(parent);
      current = owned.get();
    }
    int err = fs.remove_dir(current, done.c_str());
    if (err != 0 && err != ENOENT) return {err, {}};
  }
  top = UniqueFd();
  if (int err = fs.remove_dir(dir_fd, name)) return {err, {}};
  return {};
}

int remove_entry(Fs& fs, int dir_fd, const char* name) { return remove_tree_at(fs, dir_fd, name).code; }

Status remove_tree(const std::filesystem::path& path) {
  RemovalError removal = remove_tree_at(real_fs(), AT_FDCWD, path.c_str());
  if (removal && removal.code != ENOENT) return fail(removal.text());
  return {};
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
