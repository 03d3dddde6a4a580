#include "platform/trash.h"

#include <gio/gio.h>
#include <stdio.h>

#include <memory>

#include "base/error.h"

namespace norvelta::platform {

namespace fs = std::filesystem;

Status GioTrash::move_to_trash(const fs::path& path) {
  // g_file_new_for_path never follows links itself, and g_file_trash renames
  // the entry (a link is trashed as a link, never its target).
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()), g_object_unref);
  GError* error = nullptr;
  if (g_file_trash(file.get(), nullptr, &error)) return {};
  std::string message = error && error->message ? error->message : "the Trash refused the request";
  if (error) g_error_free(error);
  return fail(std::move(message));
}

Trash& system_trash() {
  static GioTrash trash;
  return trash;
}

Status RecordingTrash::move_to_trash(const fs::path& path) {
  std::lock_guard lock(mutex_);
  requests_.push_back(path);
  for (const auto& [failing, message] : failures_) {
    if (failing == path) return fail(message);
  }
  if (bin_.empty()) return {};
  // Each request gets its own numbered slot so equal folder names never
  // collide, the way the real Trash renames duplicates.
  fs::path slot = bin_ / (std::to_string(++counter_) + "-" + path.filename().string());
  if (::rename(path.c_str(), slot.c_str()) != 0) return fail(base::os_error_text(errno));
  return {};
}

void RecordingTrash::fail_for(const fs::path& path, std::string message) {
  std::lock_guard lock(mutex_);
  failures_.emplace_back(path, std::move(message));
}

std::vector<fs::path> RecordingTrash::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace norvelta::platform
