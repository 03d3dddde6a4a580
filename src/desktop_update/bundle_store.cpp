/*
 * Writes the pointer to the active bundle, derives the folder paths of a release and removes what
 * is no longer wanted. A pointer goes to a temporary file first and is renamed over the target,
 * and the flush of the folder after that can only warn. Before a release folder is deleted,
 * pointer_may_name tells whether the pointer on disk could still name it. Overloads without a
 * base::Fs pass base::real_fs() to the ones that take it.
 */
#include "desktop_update/bundle_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "base/error.h"
#include "base/file_system.h"
#include "base/fs.h"
#include "base/log.h"
#include "desktop_update/policy_rules.h"

namespace norvelta::desktop_update {

namespace fs = std::filesystem;

// Values are not judged here: a schemaVersion of 7 reads fine, so callers check it, and the
// release id too, before use.
Result<CurrentPointer> read_current_pointer(std::string_view bytes) { return base::json::read<CurrentPointer>(bytes); }

namespace {

std::string at_path(int code, const fs::path& path) {
  return base::os_error_text(code) + " at path \"" + path.string() + "\"";
}

}  // namespace

Status write_json_atomic(const fs::path& target, const CurrentPointer& pointer) {
  return write_json_atomic(base::real_fs(), target, pointer);
}

Status write_json_atomic(base::Fs& fsys, const fs::path& target, const CurrentPointer& pointer) {
  fs::path parent = target.parent_path();
  // A bare "current.json" has an empty parent and fails here; "a/current.json" gives "a". The
  // temporary file needs that folder, since the rename must stay on one file system.
  if (parent.empty()) return fail(std::string("update state path has no parent"));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail("failed to create update state directory: " + base::os_error_text(ec.value()));

  base::DurableFile file;
  if (int err = base::DurableFile::create(fsys, parent, file)) {
    return fail("failed to create update state file: " + at_path(err, file.path()));
  }
  if (int err = file.write(base::json::write(pointer)); err != 0) {
    return fail("failed to serialize update state: " + at_path(err, file.path()));
  }
  if (int err = file.write("\n"); err != 0) return fail("failed to write update state: " + at_path(err, file.path()));
  // The result is truthy on failure and carries the step, so a failed sync is told apart from a
  // failed publish.
  if (auto failed = file.publish(target)) {
    if (failed.step == base::DurableStep::sync) {
      return fail("failed to sync update state: " + base::os_error_text(failed.code));
    }
    return fail("failed to publish update state: " + base::os_error_text(failed.code));
  }
  // Returns nothing on purpose: the new pointer is already in place, so reporting failure here
  // would make callers believe the old one still holds.
  flush_published(fsys, parent, "update state");
  return {};
}

namespace {
std::mutex g_flush_mutex;
std::function<Status(const fs::path&)> g_flush_for_test;
}  // namespace

void set_folder_flush_for_test(std::function<Status(const fs::path&)> flush) {
  std::lock_guard hold(g_flush_mutex);
  g_flush_for_test = std::move(flush);
}

void flush_published(const fs::path& folder, std::string_view what) { flush_published(base::real_fs(), folder, what); }

void flush_published(base::Fs& fsys, const fs::path& folder, std::string_view what) {
  std::function<Status(const fs::path&)> flush;
  {
    // The hook is copied under the lock and called after it is released, so a hook may itself call
    // set_folder_flush_for_test without deadlock.
    std::lock_guard hold(g_flush_mutex);
    flush = g_flush_for_test;
  }
  Status flushed;
  if (flush) {
    flushed = flush(folder);
  } else if (int err = base::sync_folder(fsys, folder)) {
    flushed = fail(base::os_error_text(err));
  }
  if (!flushed) {
    base::log_warning(std::string(what) + " is in place but its folder could not be flushed: " + flushed.error());
  }
}

Result<fs::path> bundle_root(const fs::path& update_root, std::string_view release_id) {
  // Must come before the join: appending an absolute path such as "/x" would discard update_root
  // altogether.
  if (auto status = validate_release_id(release_id); !status) return fail(std::move(status).error());
  return update_root / "web" / std::string(release_id);
}

Result<fs::path> bundle_content_root(const fs::path& update_root, std::string_view release_id) {
  auto root = bundle_root(update_root, release_id);
  if (!root) return root;
  return *root / "content";
}

namespace {
// Removes a file, or a folder with everything below it, through `fsys`,
// never following a symbolic link (a link is removed itself) and whatever
// the depth of the tree, as base::remove_tree does.
Status remove_path(base::Fs& fsys, const fs::path& path) {
  auto failed = [&](int err) { return fail("failed to remove " + path.string() + ": " + base::os_error_text(err)); };
  struct stat st {};
  if (int err = fsys.stat_at(AT_FDCWD, path.c_str(), st)) {
    if (err == ENOENT) return {};
    return failed(err);
  }
  if (!S_ISDIR(st.st_mode)) {
    // A link to a folder takes this branch too, so its target stays untouched. ENOENT means the
    // entry vanished after the stat, which is the wanted outcome.
    if (int err = fsys.unlink(AT_FDCWD, path.c_str()); err != 0 && err != ENOENT) return failed(err);
    return {};
  }
  base::UniqueFd folder;
  if (int err = fsys.open_dir(AT_FDCWD, path.c_str(), folder)) return failed(err);
  // Files go as they are met, each folder once everything below it is gone.
  auto remove_file = [&](int dir_fd, const std::string& name, const struct stat& entry) {
    // Returning 0 leaves a folder to remove_folder, which runs once it is empty.
    if (S_ISDIR(entry.st_mode)) return 0;
    int err = fsys.unlink(dir_fd, name.c_str());
    return err == ENOENT ? 0 : err;
  };
  auto remove_folder = [&](int dir_fd, const std::string& name) {
    int err = fsys.remove_dir(dir_fd, name.c_str());
    return err == ENOENT ? 0 : err;
  };
  // Clears only what lies below the folder; the folder itself is removed by path further down.
  int err = base::walk_tree(folder.get(), remove_file, remove_folder);
  folder = base::UniqueFd();
  if (err != 0) return failed(err);
  if (int removed = fsys.remove_dir(AT_FDCWD, path.c_str()); removed != 0 && removed != ENOENT) return failed(removed);
  return {};
}
}  // namespace

Status remove_file_if_exists(const fs::path& path) { return remove_path(base::real_fs(), path); }
Status remove_directory_if_exists(const fs::path& path) { return remove_path(base::real_fs(), path); }
Status remove_file_if_exists(base::Fs& fsys, const fs::path& path) { return remove_path(fsys, path); }
Status remove_directory_if_exists(base::Fs& fsys, const fs::path& path) { return remove_path(fsys, path); }

bool pointer_may_name(const fs::path& update_root, std::string_view release_id) {
  auto bytes = base::read_regular_file(update_root / kCurrentPointerFile, kCurrentPointerLimit);
  if (!bytes) {
    // Only a pointer that is not there, or is no regular file (never read
    // as a pointer at start either), surely names nothing.
    const Error& error = bytes.error();
    if (error.kind() == ErrorKind::not_regular_file) return false;
    return !(error.kind() == ErrorKind::os && (error.code() == ENOENT || error.code() == ENOTDIR));
  }
  // Exactly 262144 bytes still goes to the parser; one byte more names nothing.
  if (bytes->size() > kCurrentPointerLimit) return false;
  auto pointer = read_current_pointer(*bytes);
  // The ready flag and shell version are ignored, so a bundle still waiting for confirmation is
  // protected as well.
  return pointer && pointer->current.release_id == release_id;
}

WebRecord record_from_policy(const WebPolicy& web) {
  // The order follows WebRecord's declaration. Swapping its two strings or its two integers there
  // would still compile but mix up the values.
  return WebRecord{web.release_id, web.latest_sequence, web.sha256, web.compressed_size};
}

}  // namespace norvelta::desktop_update
