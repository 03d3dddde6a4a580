// libFuzzer target for unpacking a web bundle archive onto the disk. Each
// input is written to a file and unpacked into an empty folder that has an
// empty sibling. Properties: whatever the archive holds, nothing is created
// beside the destination, and the destination holds only folders and
// regular files; an archive that unpacks stays within the entry and byte
// limits and passes the audit of the unpacked folder unless it simply lacks
// index.html.
// Build and run: see tools/fuzz/README.md.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop_update/web_archive.h"

namespace fs = std::filesystem;
namespace update = norvelta::desktop_update;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// A folder of this process on a memory file system when there is one.
const fs::path& work_folder() {
  static const fs::path folder = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path path = base / ("norvelta-web-archive-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
  }();
  // libFuzzer ends with exit(), which runs this; a crash leaves the folder
  // behind with the input that caused it.
  static const bool cleanup = std::atexit([] {
                                std::error_code ignored;
                                fs::remove_all(folder, ignored);
                              }) == 0;
  (void)cleanup;
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Small limits keep each run quick; the rules are the same at any size.
  const update::WebArchiveLimits limits{64, 1 << 20};
  const fs::path& work = work_folder();
  const fs::path archive = work / "bundle.zip", destination = work / "root", beside = work / "beside";
  fs::remove_all(destination);
  fs::remove_all(beside);
  fs::create_directory(destination);
  fs::create_directory(beside);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    check(out.good());
  }

  auto unpacked = update::extract_web_archive(archive, destination, limits);

  check(fs::is_empty(beside));
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(work)) {
    (void)entry;
    ++entries;
  }
  check(entries == 3);
  std::uintmax_t files = 0, bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(destination)) {
    auto status = entry.symlink_status();
    check(fs::is_directory(status) || fs::is_regular_file(status));
    if (fs::is_regular_file(status)) {
      ++files;
      bytes += entry.file_size();
    }
  }
  if (unpacked) {
    check(files <= limits.max_entries && bytes <= limits.max_total_bytes);
    auto audit = update::audit_web_root(destination, limits);
    check(audit || audit.error() == "web bundle index.html is missing");
  }
  return 0;
}
