#include "desktop_update/bundle_store.h"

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
  if (auto failed = file.publish(target)) {
    if (failed.step == base::DurableStep::sync) {
      return fail("failed to sync update state: " + base::os_error_text(failed.code));
    }
    return fail("failed to publish update state: " + base::os_error_text(failed.code));
  }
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
  if (auto status = validate_release_id(release_id); !status) return fail(std::move(status).error());
  return update_root / "web" / std::string(release_id);
}

Result<fs::path> bundle_content_root(const fs::path& update_root, std::string_view release_id) {
  auto root = bundle_root(update_root, release_id);
  if (!root) return root;
  return *root / "content";
}

namespace {
Status remove_path(const fs::path& path) {
  if (auto status = base::remove_tree(path); !status) {
    return fail("failed to remove " + path.string() + ": " + status.error());
  }
  return {};
}
}  // namespace

Status remove_file_if_exists(const fs::path& path) { return remove_path(path); }
Status remove_directory_if_exists(const fs::path& path) { return remove_path(path); }

WebRecord record_from_policy(const WebPolicy& web) {
  return WebRecord{web.release_id, web.latest_sequence, web.sha256, web.compressed_size};
}

}  // namespace norvelta::desktop_update
