// Web bundle extraction benchmark.
//
//   web_archive_bench <archive> <destination-parent> <runs>
//     Prints the median milliseconds of extract_web_archive into a fresh
//     folder below <destination-parent> (removed after each run, untimed).
//     The entry and size limits are raised so that archives larger than a
//     web bundle may be compared with `unzip`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "desktop_update/web_archive.h"

namespace fs = std::filesystem;
using namespace norvelta::desktop_update;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: web_archive_bench <archive> <destination-parent> <runs>\n");
    return 2;
  }
  fs::path archive = argv[1];
  fs::path parent = argv[2];
  int runs = std::atoi(argv[3]);
  WebArchiveLimits limits{.max_entries = 1000000, .max_total_bytes = 1ULL << 34};
  std::vector<double> times;
  for (int i = 0; i <= runs; ++i) {
    fs::path dest = parent / ("run-" + std::to_string(i));
    fs::create_directories(dest);
    auto start = std::chrono::steady_clock::now();
    auto result = extract_web_archive(archive, dest, limits);
    auto end = std::chrono::steady_clock::now();
    if (!result) {
      std::fprintf(stderr, "extraction failed: %s\n", result.error().c_str());
      return 1;
    }
    if (i > 0) times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    fs::remove_all(dest);
  }
  std::sort(times.begin(), times.end());
  std::printf("%.2f\n", times[times.size() / 2]);
  return 0;
}
