#include "skills/install.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/paths.h"
#include "skills/front_matter.h"

namespace norvelta::skills {

namespace fs = std::filesystem;

namespace {

// A directory entry named relative to an open directory, or a full path
// with AT_FDCWD.
struct Loc {
  int dir;
  std::string name;
};

// True when anything is at `loc`, a dangling link included. An inspection
// that fails for another reason than "not found" also counts: the operation
// that follows will then report the real error.
bool exists(base::Fs& fs, const Loc& loc) {
  struct stat st {};
  int err = fs.stat_at(loc.dir, loc.name.c_str(), st);
  return err != ENOENT;
}

// Splits a validated relative path into its components.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.emplace_back(path.substr(start));
      return parts;
    }
    parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Opens the folder made of the first `count` components below `base_fd`,
// one level at a time and never through a link, creating missing levels
// when `create` is set.
int open_parents(base::Fs& fs, int base_fd, const std::vector<std::string>& components, std::size_t count, bool create,
                 base::UniqueFd& out) {
  base::UniqueFd current;
  int at = base_fd;
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = components[i].c_str();
    if (create) {
      int err = fs.make_dir(at, name, 0777);
      if (err != 0 && err != EEXIST) return err;
    }
    base::UniqueFd next;
    if (int open_err = fs.open_dir(at, name, next)) return open_err;
    current = std::move(next);
    at = current.get();
  }
  out = std::move(current);
  return 0;
}

// From this many descriptors on, one flush of each file system they live on
// replaces their flushes one by one. Each fsync commits the file system's
// journal and empties the disk's write cache, and even issued side by side
// hundreds of them cost several such round trips; syncfs costs one. Below
// it, the flushes of single files are cheaper than asking the file system
// to write out everything else that is waiting too.
constexpr std::size_t kFileSystemFlushFrom = 24;

// One syncfs per file system, through the first descriptor of that file
// system in `fds`: callers list descriptors oldest first, and syncfs
// reports the write-back errors the file system met since that descriptor
// was opened, so an error of any later write reaches us as it would through
// the file's own fsync. False when the file system cannot be flushed as a
// whole; nothing was flushed then.
bool flush_file_systems(base::Fs& fs, const std::vector<base::UniqueFd>& fds, std::vector<int>* errors,
                        int& first_error) {
  std::vector<dev_t> devices(fds.size());
  std::vector<std::pair<dev_t, int>> flushed;  // device, answer
  for (std::size_t i = 0; i < fds.size(); ++i) {
    struct stat st {};
    if (::fstat(fds[i].get(), &st) != 0) return false;
    devices[i] = st.st_dev;
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    auto known = std::find_if(flushed.begin(), flushed.end(), [&](const auto& d) { return d.first == devices[i]; });
    if (known != flushed.end()) continue;
    int err = fs.sync_file_system(fds[i].get());
    if (err == ENOSYS) {
      if (flushed.empty()) return false;
      // A file system that can only be flushed file by file.
      err = 0;
      for (std::size_t k = i; k < fds.size(); ++k)
        if (devices[k] == devices[i]) {
          int one = fs.sync(fds[k].get());
          if (errors) (*errors)[k] = one;
          if (err == 0) err = one;
        }
      flushed.emplace_back(devices[i], err);
      if (err != 0 && first_error == 0) first_error = err;
      continue;
    }
    flushed.emplace_back(devices[i], err);
    if (err != 0 && first_error == 0) first_error = err;
  }
  if (errors) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      auto at = std::find_if(flushed.begin(), flushed.end(), [&](const auto& d) { return d.first == devices[i]; });
      if ((*errors)[i] == 0) (*errors)[i] = at->second;
    }
  }
  return true;
}

}  // namespace

// Each fsync ends with a flush of the disk's write cache, and one after the
// other those flushes each wait a full device round trip, which is most of
// the cost of installing many small files (and far worse while other
// programs keep the disk busy). Issued from a few threads at once, the
// kernel merges concurrent cache flushes and journal commits, so the same
// set of fsyncs completes in a fraction of the time; where the caller
// allows it, many descriptors are flushed with one syncfs per file system
// instead. Every descriptor is
// still flushed, and all of them are before this returns: the guarantee is
// unchanged. The helpers come from the blocking pool; the caller flushes
// too and never waits for a place on the pool (see base/parallel.h).
int flush_all(base::Fs& fs, std::vector<base::UniqueFd>& fds, std::vector<int>* errors, FlushScope scope) {
  constexpr std::size_t kFlushThreads = 8;
  constexpr std::size_t kFdsPerThread = 4;  // below this, a thread is not worth starting
  if (errors) errors->assign(fds.size(), 0);
  if (scope == FlushScope::file_system_allowed && fds.size() >= kFileSystemFlushFrom) {
    int first = 0;
    if (flush_file_systems(fs, fds, errors, first)) {
      fds.clear();
      return first;
    }
  }
  std::atomic<int> first_error{0};
  std::size_t helpers = std::min(kFlushThreads, fds.size() / kFdsPerThread);
  base::parallel_for(fds.size(), helpers + 1, [&](std::size_t i) {
    // After a failure the caller gives up on the whole staging folder;
    // flushing the rest would only make it wait longer. A caller that
    // asked for every answer gets every descriptor flushed.
    if (!errors && first_error.load() != 0) return;
    if (int err = fs.sync(fds[i].get())) {
      if (errors) (*errors)[i] = err;
      int none = 0;
      first_error.compare_exchange_strong(none, err);
    }
  });
  fds.clear();
  return first_error.load();
}

namespace {

base::RemovalError rollback_at(base::Fs& fs, int sync_fd, const Loc& target, const Loc& staging, const Loc& backup) {
  if (exists(fs, staging)) {
    if (auto removal = base::remove_tree_at(fs, staging.dir, staging.name.c_str())) return removal;
  }
  if (exists(fs, backup) && !exists(fs, target)) {
    if (int err = fs.rename_noreplace(backup.dir, backup.name.c_str(), target.dir, target.name.c_str())) {
      return {err, {}};
    }
    if (sync_fd >= 0) {
      if (int err = fs.sync(sync_fd)) return {err, {}};
    }
  }
  return {};
}

// The text of a leftover that could not be removed. Leftovers are hidden
// from the library (their names begin with ".norvelta-"), so the text names
// the one that stayed, for the person to find and clear; a mount point met
// inside it is named by the removal itself.
std::string leftover_not_removed(const base::RemovalError& removal, const fs::path& root, const std::string& name) {
  if (removal.code == EXDEV && !removal.mount.empty()) return removal.text(root);
  return "could not remove " + base::path_text(root / name) + ": " + base::os_error_text(removal.code);
}

}  // namespace

Result<fs::path> configured_directory(const fs::path& home, std::string_view default_name, std::string_view variable) {
  auto value = base::env_var(variable);
  if (value && !value->empty()) {
    if ((*value)[0] != '/') return fail(fmt::format("{} must be an absolute path", variable));
    return fs::path(*value);
  }
  return home / default_name;
}

Result<fs::path> install_target_root(const fs::path& home, InstallTarget target) {
  switch (target) {
    case InstallTarget::agents: return home / ".agents" / "skills";
    case InstallTarget::claude: {
      auto dir = configured_directory(home, ".claude", "CLAUDE_CONFIG_DIR");
      if (!dir) return fail(dir.error());
      return *dir / "skills";
    }
    case InstallTarget::codebuddy: {
      auto dir = configured_directory(home, ".codebuddy", "CODEBUDDY_CONFIG_DIR");
      if (!dir) return fail(dir.error());
      return *dir / "skills";
    }
    case InstallTarget::workbuddy: return home / ".workbuddy" / "skills";
  }
  return home / ".agents" / "skills";
}

Status ensure_real_directory(const fs::path& path, std::string_view label) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    if (S_ISLNK(st.st_mode)) return fail(fmt::format("{} cannot be a symbolic link", label));
    return fail(fmt::format("{} is not a directory", label));
  }
  if (errno != ENOENT) return fail(fmt::format("failed to inspect {}: {}", label, base::os_error_text(errno)));
  std::error_code ec;
  fs::create_directories(path, ec);  // permission bits 0777 before the umask
  if (ec) return fail(fmt::format("failed to create {}: {}", label, base::os_error_text(ec.value())));
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(fmt::format("failed to inspect {}: {}", label, base::os_error_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a real directory", label));
  return {};
}

Status remove_path(base::Fs& fs, const fs::path& path) {
  if (auto removal = base::remove_tree_at(fs, AT_FDCWD, path.c_str()))
    return fail(removal.text(), ErrorKind::os, removal.code);
  return {};
}

Status remove_path(const fs::path& path) { return remove_path(base::real_fs(), path); }

namespace {

Status stage_files(base::Fs& fs, int folder_fd, const std::vector<DecodedFile>& files,
                   std::vector<base::UniqueFd>& unflushed, FlushScope scope) {
  // Flushing each file right after its write would wait for one disk round
  // trip per file; instead writeback is started as each file is written and
  // the files are flushed together later (flush_all), which keeps the
  // guarantee at a fraction of the cost for many small files. A file stays
  // open until its fsync has answered, so a write-back error of its data is
  // reported to us. Batches bound the number of open descriptors.
  std::size_t batch = 128;
  if (scope == FlushScope::file_system_allowed) {
    // One flush of the file system per batch: larger batches mean fewer of
    // them, within half of this process's descriptor limit.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      batch = std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 2), batch, 512);
  }
  const std::size_t kSyncBatch = batch;
  auto sync_files = [&]() -> int { return flush_all(fs, unflushed, nullptr, scope); };
  // Folders written into, by their path below the staging folder; each is
  // flushed once so its new entries survive a power loss.
  std::set<std::string> folders;
  std::string open_parent_path;
  base::UniqueFd open_parent;
  for (const auto& file : files) {
    // Packages are validated before they get here; checking again keeps a
    // malformed package from ever reaching outside the folder.
    if (auto checked = validate_relative_path(file.path); !checked) return checked;
    auto components = split_path(file.path);
    std::size_t slash = file.path.rfind('/');
    std::string parent_path = slash == std::string::npos ? std::string() : file.path.substr(0, slash);
    int parent_fd = folder_fd;
    if (!parent_path.empty()) {
      // Files in package order cluster by folder; keep the last one open.
      if (!open_parent || parent_path != open_parent_path) {
        open_parent = base::UniqueFd();
        if (int err = open_parents(fs, folder_fd, components, components.size() - 1, true, open_parent)) {
          return fail(base::os_error_with("failed to create a Skill directory: ", err));
        }
        open_parent_path = parent_path;
        for (std::size_t cut = parent_path.find('/'); cut != std::string::npos; cut = parent_path.find('/', cut + 1)) {
          folders.insert(parent_path.substr(0, cut));
        }
        folders.insert(parent_path);
      }
      parent_fd = open_parent.get();
    }
    base::UniqueFd out;
    if (int err = fs.create_new(parent_fd, components.back().c_str(), 0666, out)) {
      return fail(base::os_error_with("failed to create a Skill file: ", err));
    }
    if (int err = fs.write_all(out.get(), file.bytes)) {
      return fail(base::os_error_with("failed to write a Skill file: ", err));
    }
    fs.start_writeback(out.get());
    unflushed.push_back(std::move(out));
    if (unflushed.size() >= kSyncBatch) {
      if (int err = sync_files()) return fail(base::os_error_with("failed to write a Skill file: ", err));
    }
  }
  open_parent = base::UniqueFd();
  for (const auto& folder : folders) {
    auto components = split_path(folder);
    base::UniqueFd dir;
    if (int err = open_parents(fs, folder_fd, components, components.size(), false, dir)) {
      return fail(base::os_error_with("failed to write a Skill file: ", err));
    }
    unflushed.push_back(std::move(dir));
    if (unflushed.size() >= kSyncBatch) {
      if (int err = sync_files()) return fail(base::os_error_with("failed to write a Skill file: ", err));
    }
  }
  return {};
}

}  // namespace

Status write_staging_unflushed(base::Fs& fs, int folder_fd, const std::vector<DecodedFile>& files,
                               std::vector<base::UniqueFd>& unflushed) {
  return stage_files(fs, folder_fd, files, unflushed, FlushScope::descriptors);
}

Status write_staging(base::Fs& fs, int folder_fd, const std::vector<DecodedFile>& files) {
  // Every file and folder is flushed before this returns, so the staged copy
  // is durable before any old copy is moved aside. A package of many small
  // files is flushed with one flush of its file system per batch where
  // little else waits to be written (see flush_all): hundreds of fsyncs,
  // even side by side, cost many device round trips where that costs one.
  std::vector<base::UniqueFd> unflushed;
  constexpr FlushScope scope = FlushScope::file_system_allowed;
  if (auto written = stage_files(fs, folder_fd, files, unflushed, scope); !written) return written;
  if (int err = flush_all(fs, unflushed, nullptr, scope)) {
    return fail(base::os_error_with("failed to write a Skill file: ", err));
  }
  if (int err = fs.sync(folder_fd)) return fail(base::os_error_with("failed to write a Skill file: ", err));
  return {};
}

Status write_staging(const fs::path& folder, const std::vector<DecodedFile>& files) {
  base::Fs& fs = base::real_fs();
  base::UniqueFd dir;
  if (int err = fs.open_dir(AT_FDCWD, folder.c_str(), dir)) {
    return fail(base::os_error_with("failed to create a Skill directory: ", err));
  }
  return write_staging(fs, dir.get(), files);
}

Status rollback_install(const fs::path& target, const fs::path& staging, const fs::path& backup) {
  base::Fs& fs = base::real_fs();
  auto failed = rollback_at(fs, -1, Loc{AT_FDCWD, target.string()}, Loc{AT_FDCWD, staging.string()},
                            Loc{AT_FDCWD, backup.string()});
  if (!failed && target.has_parent_path()) failed.code = sync_dir(fs, AT_FDCWD, target.parent_path().c_str());
  if (failed) return fail(failed.text());
  return {};
}

Result<fs::path> install_package_with_overwrite(base::Fs& fs, const fs::path& root, const ValidatedPackage& package,
                                                bool overwrite) {
  const std::string& name = package.name;
  // The name becomes a folder name inside the root; refusing anything but a
  // portable name means no package can point an install outside the root.
  if (!valid_portable_name(name) || windows_reserved_name(name)) return fail("Skill name is not portable");

  if (auto ready = ensure_real_directory(root, "Skill root"); !ready) return fail(ready.error());
  // Everything below happens relative to this descriptor, so even a root
  // swapped for a link after the check cannot redirect a single write.
  base::UniqueFd root_dir;
  if (int err = fs.open_dir(AT_FDCWD, root.c_str(), root_dir)) {
    if (err == ELOOP || err == ENOTDIR) return fail("Skill root is not a real directory");
    return fail(base::os_error_with("failed to inspect Skill root: ", err));
  }
  const int rfd = root_dir.get();
  const Loc target{rfd, name};
  const Loc staging{rfd, ".norvelta-" + name + ".staging"};
  const Loc backup{rfd, ".norvelta-" + name + ".backup"};

  // Settle what an interrupted install of this skill left behind.
  if (exists(fs, backup)) {
    if (!exists(fs, target)) {
      int err = fs.rename_noreplace(rfd, backup.name.c_str(), rfd, target.name.c_str());
      if (err == 0) err = fs.sync(rfd);
      if (err != 0) return fail(base::os_error_with("failed to restore an interrupted install: ", err));
    } else if (auto removal = base::remove_tree_at(fs, rfd, backup.name.c_str())) {
      return fail("failed to clean an install backup: " + leftover_not_removed(removal, root, backup.name));
    }
  }
  if (exists(fs, staging)) {
    if (auto removal = base::remove_tree_at(fs, rfd, staging.name.c_str())) {
      return fail("failed to clean interrupted install staging: " + leftover_not_removed(removal, root, staging.name));
    }
  }

  if (exists(fs, target) && !overwrite) {
    return fail("local Skill already exists; remote install will not overwrite it: " + name);
  }

  if (int err = fs.make_dir(rfd, staging.name.c_str(), 0777)) {
    return fail(base::os_error_with("failed to create the install staging directory: ", err));
  }
  auto discard_staging = [&] { (void)base::remove_tree_at(fs, rfd, staging.name.c_str()); };
  {
    base::UniqueFd staging_dir;
    if (int err = fs.open_dir(rfd, staging.name.c_str(), staging_dir)) {
      discard_staging();
      return fail(base::os_error_with("failed to create the install staging directory: ", err));
    }
    if (auto written = write_staging(fs, staging_dir.get(), package.files); !written) {
      staging_dir = base::UniqueFd();
      discard_staging();
      return fail(written.error());
    }
  }
  // The staging folder's own entry in the root must be durable before the
  // old copy is moved aside, or a power loss could leave neither copy.
  if (int err = fs.sync(rfd)) {
    discard_staging();
    return fail(base::os_error_with("failed to write a Skill file: ", err));
  }

  bool backed_up = false;
  if (exists(fs, target)) {
    int err = fs.rename_noreplace(rfd, target.name.c_str(), rfd, backup.name.c_str());
    if (err == 0) {
      backed_up = true;
      err = fs.sync(rfd);
      if (err != 0) {
        // The move aside may not survive a power loss; put the old copy
        // back rather than build on it.
        (void)fs.rename_noreplace(rfd, backup.name.c_str(), rfd, target.name.c_str());
        (void)fs.sync(rfd);
      }
    }
    if (err != 0) {
      discard_staging();
      return fail(base::os_error_with("failed to back up the installed Skill: ", err));
    }
  }

  // Never replace: whatever appeared at the target since it was moved aside
  // is not ours to overwrite.
  if (int err = fs.rename_noreplace(rfd, staging.name.c_str(), rfd, target.name.c_str())) {
    auto rollback = rollback_at(fs, rfd, target, staging, backup);
    if (!rollback) {
      return fail(base::os_error_with("failed to activate the Skill; the prior version was restored: ", err));
    }
    return fail(fmt::format("failed to activate the Skill ({}) and rollback failed ({})", base::os_error_text(err),
                            rollback.text(root)));
  }
  if (int err = fs.sync(rfd))
    base::log_warning(base::os_error_with("installed Skill but could not flush its folder: ", err));
  if (backed_up) {
    // The previous copy's files are unlinked from several threads at once
    // (see remove_tree_at): removing a skill of many files one after the
    // other can take longer than installing it.
    constexpr std::size_t kRemoveThreads = 16;
    if (auto removal = base::remove_tree_at(fs, rfd, backup.name.c_str(), kRemoveThreads)) {
      base::log_warning("installed Skill but could not remove its backup: " + removal.text(root));
    }
  }
  return root / name;
}

Result<fs::path> install_package_with_overwrite(const fs::path& root, const ValidatedPackage& package, bool overwrite) {
  return install_package_with_overwrite(base::real_fs(), root, package, overwrite);
}

Result<InstallerLock::Guard> take_installer_lock(InstallerLock& lock, std::string_view unavailable_text) {
  return lock.take(unavailable_text);
}

}  // namespace norvelta::skills
