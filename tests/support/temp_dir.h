#pragma once
// Temporary folders for tests: each test builds its own, so nothing it does
// reaches the user's real files, and removes it again when it ends.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace norvelta::test_support {

namespace fs = std::filesystem;

// Makes a fresh, empty folder below the system's temporary folder, named
// `prefix` plus a random ending, and answers its canonical path. Without it
// no test of the process could run safely, so failing to make one aborts.
inline fs::path make_temp_folder(std::string_view prefix = "norvelta-test") {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  char* made = ::mkdtemp(pattern.data());
  if (!made) std::abort();
  return fs::canonical(made);
}

// A temporary folder that lasts as long as the object.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "norvelta-test") : path(make_temp_folder(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  fs::path path;
};

// A temporary folder (`base`) with an empty home folder in it (`path`), so
// that tests can also place files beside the home.
class TempHome {
 public:
  explicit TempHome(std::string_view prefix = "norvelta-test") : base(make_temp_folder(prefix)), path(base / "home") {
    fs::create_directories(path);
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  fs::path base;
  fs::path path;
};

}  // namespace norvelta::test_support
