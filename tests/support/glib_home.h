#pragma once
// A home folder of the test process's own for GLib. GLib reads HOME and
// XDG_DATA_HOME once, at its first call, and keeps them: including this
// header points both into a temporary folder during static initialisation,
// before any test (and so before any GLib call) runs, so that nothing
// reaches the user's real Trash or data. The folder is removed when the
// process ends.
#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "support/temp_dir.h"

namespace norvelta::test_support {

// The folder HOME names; XDG_DATA_HOME is its "data" folder.
inline const std::filesystem::path& glib_test_home() {
  static const std::filesystem::path home = [] {
    std::filesystem::path root = make_temp_folder("norvelta-glib-home");
    std::filesystem::create_directories(root / "data");
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    return root;
  }();
  return home;
}

namespace detail {

// Copies the path at start-up, so it never reads the function's static
// after that has been destroyed.
struct RemoveGlibHomeAtExit {
  std::filesystem::path path = glib_test_home();
  ~RemoveGlibHomeAtExit() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
inline RemoveGlibHomeAtExit remove_glib_home_at_exit;

}  // namespace detail

// Whether the home was in place before the tests ran.
inline const bool glib_home_ready = !glib_test_home().empty();

}  // namespace norvelta::test_support
