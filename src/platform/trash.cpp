#include "platform/trash.h"

#include <gio/gio.h>

#include <memory>
#include <string>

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

}  // namespace norvelta::platform
