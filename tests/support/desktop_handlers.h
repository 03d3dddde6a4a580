#pragma once
// The desktop's default applications in a test's own XDG folders: desktop
// entries in $XDG_DATA_HOME/applications and the defaults of
// $XDG_CONFIG_HOME/mimeapps.list, as GIO and xdg-open read them. GLib reads
// these folders once, at its first call, so a test sets the variables
// before anything of GLib runs (see isolate_desktop_handlers).
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace norvelta::test_support {

// Points HOME and every XDG folder into `root` (data, config, cache and an
// empty folder as the only system data folder, so that no installed
// application is found), and takes the display and session bus away, so
// that nothing a test starts through GIO reaches the real desktop.
inline void isolate_desktop_handlers(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "system");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (root / "system").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (root / "system").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
}

// A test program's own desktop folders for its whole run: made and
// isolated (above) from static initialisation on, before GLib's first call,
// and removed when the program ends. Define one at namespace scope.
struct IsolatedHandlerFolders {
  explicit IsolatedHandlerFolders(const char* name) : root(make_temp_folder(name)) { isolate_desktop_handlers(root); }
  ~IsolatedHandlerFolders() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  IsolatedHandlerFolders(const IsolatedHandlerFolders&) = delete;
  IsolatedHandlerFolders& operator=(const IsolatedHandlerFolders&) = delete;
  std::filesystem::path root;
};

// A desktop entry `id` (e.g. "browser.desktop") that runs `program` with the
// opened URI as its one argument and handles `mime_types`.
inline void write_desktop_entry(const std::filesystem::path& data_home, const std::string& id,
                                const std::filesystem::path& program, const std::vector<std::string>& mime_types) {
  std::string types;
  for (const auto& type : mime_types) types += type + ";";
  write_file(data_home / "applications" / id, "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=\"" +
                                                  program.string() + "\" %u\nMimeType=" + types + "\nNoDisplay=true\n");
}

// The default application of each MIME type (x-scheme-handler/http, ...).
inline void write_default_applications(const std::filesystem::path& config_home,
                                       const std::map<std::string, std::string>& defaults) {
  std::string list = "[Default Applications]\n";
  for (const auto& [type, id] : defaults) list += type + "=" + id + "\n";
  write_file(config_home / "mimeapps.list", list);
}

}  // namespace norvelta::test_support
