#pragma once
// Writing and reading the small files tests build their fixtures from.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace norvelta::test_support {

namespace fs = std::filesystem;

// Writes `bytes` to `path` exactly (replacing what was there), making the
// folders above it first.
inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The whole content of `path`; empty when it cannot be read.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// How many lines `path` holds; 0 when it cannot be read.
inline std::size_t count_lines(const fs::path& path) {
  std::ifstream in(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// The names of the entries of `folder` that start with `prefix` (none when
// the folder is missing).
inline std::vector<std::string> names_starting_with(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// Writes a shell script standing in for a program ("#!/bin/sh", then
// `body` as its own line) with the access bits `mode`, and answers its path.
inline fs::path write_script(const fs::path& path, std::string_view body, mode_t mode = 0755) {
  write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), mode);
  return path;
}

// Makes the folder `top` with a chain of `depth` nested folders "d" below
// it, each level holding an empty file "f". Built one level at a time
// relative to the last, so any depth works, even beyond the longest path
// the system accepts. False when a level could not be made.
inline bool make_deep_folders(const fs::path& top, int depth) {
  if (::mkdir(top.c_str(), 0700) != 0) return false;
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; at >= 0 && level < depth; ++level) {
    int file = ::openat(at, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file >= 0) ::close(file);
    int child = ::mkdirat(at, "d", 0700) == 0 && file >= 0 ? ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(at);
    at = child;
  }
  if (at < 0) return false;
  ::close(at);
  return true;
}

}  // namespace norvelta::test_support
