#pragma once
// Finding and opening an agent's desktop application. On this desktop an
// installed application is a desktop entry (freedesktop.org Desktop Entry
// Specification) whose program exists; GIO's GDesktopAppInfo reads them from
// the XDG data folders and opens them. Callers hold a DesktopApps& so tests
// can substitute a stand-in of their own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvelta::platform {

// How an application is recognised among the desktop entries: by its entry
// id ("cursor.desktop"), by the window class its windows carry
// (StartupWMClass), or by the file name of the program its Exec line starts.
// An entry matches when any one of these matches.
struct DesktopAppIdentity {
  std::vector<std::string> desktop_ids;
  std::vector<std::string> wm_classes;
  std::vector<std::string> exec_names;
};

// What the matching needs from one desktop entry.
struct DesktopEntry {
  std::string id;                 // the desktop file id, "cursor.desktop"
  std::filesystem::path filename; // the .desktop file
  std::string executable;         // the program of its Exec line, as written
  std::string wm_class;           // StartupWMClass, empty when absent
};

// One installed application.
struct DesktopApp {
  std::string id;
  std::filesystem::path filename;  // the .desktop file it is opened through
  std::filesystem::path program;   // the canonical path of its program
  bool operator==(const DesktopApp&) const = default;
};

// Whether `entry` is one of the applications `identity` names: by its id,
// its window class or the file name of its program. Whether that program
// exists is not looked at.
bool desktop_entry_matches(const DesktopEntry& entry, const DesktopAppIdentity& identity);

// The entries of `entries` that match `identity` and whose program exists:
// an absolute Exec program must be an executable regular file (links
// followed); a bare name is looked up in `path_value` like an agent program.
// Entries that start the same program are one application (an editor's
// separate URL-handler entry, for instance), so only the first of them is
// kept. Order follows `entries`.
std::vector<DesktopApp> match_desktop_apps(const std::vector<DesktopEntry>& entries, const DesktopAppIdentity& identity,
                                           const std::optional<std::string>& path_value);

class DesktopApps {
 public:
  virtual ~DesktopApps() = default;
  // Every installed application that `identity` names, in the desktop's
  // precedence order: entries of $XDG_DATA_HOME first, then those of each
  // $XDG_DATA_DIRS folder in turn, by id within one folder.
  virtual std::vector<DesktopApp> find(const DesktopAppIdentity& identity) = 0;
  // Opens the application without files. The error is the desktop's reason.
  [[nodiscard]] virtual Status launch(const DesktopApp& app) = 0;
};

// The real desktop entries: g_app_info_get_all for the search (PATH from
// base::environment() for bare Exec names), g_app_info_launch to open.
// GLib starts the program in the background and collects it itself.
class GioDesktopApps final : public DesktopApps {
 public:
  std::vector<DesktopApp> find(const DesktopAppIdentity& identity) override;
  [[nodiscard]] Status launch(const DesktopApp& app) override;
};

// The process-wide production instance.
DesktopApps& system_desktop_apps();

}  // namespace norvelta::platform
