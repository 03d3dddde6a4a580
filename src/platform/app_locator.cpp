#include "platform/app_locator.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "base/env.h"
#include "base/paths.h"
#include "platform/normal_priority.h"
#include "platform/programs.h"

namespace norvelta::platform {

namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return !value.empty() && std::find(list.begin(), list.end(), value) != list.end();
}

std::optional<fs::path> existing_program(const std::string& executable, const std::optional<std::string>& path_value) {
  if (executable.empty()) return std::nullopt;
  if (executable.find('/') == std::string::npos) return find_program_on_path(executable, path_value);
  // A relative path with a folder in it would depend on our working folder.
  if (executable.front() != '/') return std::nullopt;
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return std::nullopt;
  return base::canonical_path(executable);
}

void add_unique(std::vector<DesktopApp>& apps, DesktopApp app) {
  for (const auto& known : apps) {
    if (known.program == app.program) return;
  }
  apps.push_back(std::move(app));
}

// The folders desktop entries are read from, highest precedence first:
// $XDG_DATA_HOME/applications, then each $XDG_DATA_DIRS folder's.
std::vector<fs::path> application_folders() {
  std::vector<fs::path> folders{fs::path(g_get_user_data_dir()) / "applications"};
  for (const gchar* const* dir = g_get_system_data_dirs(); dir && *dir; ++dir) {
    folders.push_back(fs::path(*dir) / "applications");
  }
  return folders;
}

// Orders entries as the desktop ranks them: by the precedence of the folder
// that holds them (entries elsewhere last), then by id. GLib lists them in
// no particular order.
void sort_by_precedence(std::vector<DesktopEntry>& entries, const std::vector<fs::path>& folders) {
  auto rank = [&folders](const DesktopEntry& entry) {
    for (std::size_t i = 0; i < folders.size(); ++i) {
      if (base::components_below(folders[i], entry.filename)) return i;
    }
    return folders.size();
  };
  std::vector<std::pair<std::size_t, DesktopEntry>> ranked;
  ranked.reserve(entries.size());
  for (auto& entry : entries) ranked.emplace_back(rank(entry), std::move(entry));
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;
  });
  entries.clear();
  for (auto& [rank, entry] : ranked) entries.push_back(std::move(entry));
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

}  // namespace

std::vector<DesktopApp> match_desktop_apps(const std::vector<DesktopEntry>& entries, const DesktopAppIdentity& identity,
                                           const std::optional<std::string>& path_value) {
  std::vector<DesktopApp> apps;
  for (const auto& entry : entries) {
    if (!desktop_entry_matches(entry, identity)) continue;
    auto program = existing_program(entry.executable, path_value);
    if (!program) continue;
    add_unique(apps, DesktopApp{entry.id, entry.filename, *program});
  }
  return apps;
}

std::vector<DesktopApp> GioDesktopApps::find(const DesktopAppIdentity& identity) {
  std::vector<DesktopEntry> entries;
  GList* all = g_app_info_get_all();
  for (GList* item = all; item; item = item->next) {
    auto* info = static_cast<GAppInfo*>(item->data);
    if (!G_IS_DESKTOP_APP_INFO(info)) continue;
    auto* desktop = G_DESKTOP_APP_INFO(info);
    DesktopEntry entry;
    if (const char* id = g_app_info_get_id(info)) entry.id = id;
    if (const char* file = g_desktop_app_info_get_filename(desktop)) entry.filename = file;
    if (const char* exec = g_app_info_get_executable(info)) entry.executable = exec;
    if (const char* wm_class = g_desktop_app_info_get_startup_wm_class(desktop)) entry.wm_class = wm_class;
    if (entry.filename.empty()) continue;
    entries.push_back(std::move(entry));
  }
  g_list_free_full(all, g_object_unref);
  sort_by_precedence(entries, application_folders());
  return match_desktop_apps(entries, identity, base::env_var("PATH"));
}

Status GioDesktopApps::launch(const DesktopApp& app) {
  std::unique_ptr<GDesktopAppInfo, ObjectUnref> info(g_desktop_app_info_new_from_filename(app.filename.c_str()));
  if (!info) return fail("the application's desktop entry can no longer be read");
  // GLib starts the program from the calling thread; the launcher thread
  // keeps the application's normal priority, which the program inherits.
  return at_normal_priority([&info]() -> Status {
    GError* error = nullptr;
    if (!g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &error)) {
      std::string message = error && error->message ? error->message : "the application could not be started";
      g_clear_error(&error);
      return fail(std::move(message));
    }
    return {};
  });
}

bool desktop_entry_matches(const DesktopEntry& entry, const DesktopAppIdentity& identity) {
  if (contains(identity.desktop_ids, entry.id)) return true;
  if (contains(identity.wm_classes, entry.wm_class)) return true;
  std::string exec_name = fs::path(entry.executable).filename().native();
  return contains(identity.exec_names, exec_name);
}

DesktopApps& system_desktop_apps() {
  static GioDesktopApps apps;
  return apps;
}

}  // namespace norvelta::platform
