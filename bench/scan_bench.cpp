// Skill scan benchmark.
//
//   scan_bench generate <dir> <skills> <nested>
//     Builds <dir>/home with <skills> skill folders spread over the six
//     configured roots (each a 1 KiB SKILL.md and two other files) and
//     <nested> skills nested inside skill folders, which only the file-name
//     search reports; their paths go to <dir>/nested.list.
//   scan_bench measure <dir> <runs>
//     One warm-up scan, then <runs> timed scans (scan_all with a search that
//     answers the nested list); prints the median in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/env.h"
#include "platform/file_search.h"
#include "skills/roots.h"
#include "skills/scanner.h"
#include "support/environment.h"

namespace fs = std::filesystem;
using namespace norvelta;

namespace {

class ListSearch : public platform::FileNameSearch {
 public:
  explicit ListSearch(std::vector<fs::path> paths) : paths_(std::move(paths)) {}
  platform::FileSearchResult find_named(std::string_view) override { return paths_; }

 private:
  std::vector<fs::path> paths_;
};

std::string skill_text(std::size_t i) {
  std::string text = "---\nname: skill-" + std::to_string(i) + "\ndescription: Benchmark skill number " +
                     std::to_string(i) + " that does one small thing well.\n---\n\n# Instructions\n\n";
  while (text.size() < 1024) text += "Follow the steps of this skill carefully and report what changed.\n";
  text.resize(1024);
  text.back() = '\n';
  return text;
}

void write(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

int generate(const fs::path& dir, std::size_t skills, std::size_t nested) {
  fs::path home = dir / "home";
  std::vector<fs::path> roots;
  for (const auto& entry : skills::configured_root_table)
    roots.push_back(home / entry.components[0] / entry.components[1]);
  // Large trees keep their helper files empty and beside SKILL.md, so the
  // disk holds little more than one block per SKILL.md and per folder.
  bool large = skills >= 50000;
  std::ofstream list(dir / "nested.list", std::ios::binary);
  for (std::size_t i = 0; i < skills; ++i) {
    fs::path folder = roots[i % roots.size()] / ("skill-" + std::to_string(i));
    fs::path scripts = large ? folder : folder / "scripts";
    fs::create_directories(scripts);
    write(folder / "SKILL.md", skill_text(i));
    write(folder / "README.md", large ? "" : "# Notes\n\nSee SKILL.md.\n");
    write(scripts / "run.sh", large ? "" : "#!/bin/sh\necho run\n");
    if (i < nested) {
      fs::path inner = folder / "examples" / ("nested-" + std::to_string(i));
      fs::create_directories(inner);
      write(inner / "SKILL.md", skill_text(skills + i));
      list << (inner / "SKILL.md").native() << '\0';
    }
  }
  for (const auto& root : roots) std::cout << root.native() << '\n';
  return 0;
}

int measure(const fs::path& dir, int runs) {
  std::ifstream in(dir / "nested.list", std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  ListSearch search(platform::split_zero_separated(data));
  // No CLAUDE_CONFIG_DIR or CODEBUDDY_CONFIG_DIR from the caller's session.
  base::MapEnvironment env;
  base::ScopedEnvironment scoped(env);
  skills::ScanOptions options;
  options.search = &search;
  // SCAN_THREADS pins the reader threads, to see how the scan scales.
  if (const char* threads = std::getenv("SCAN_THREADS")) options.threads = static_cast<unsigned>(std::atoi(threads));
  fs::path home = dir / "home";

  auto warm = skills::scan_all(home, options);
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    auto result = skills::scan_all(home, options);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (result.skills.size() != warm.skills.size()) {
      std::cerr << "scan results differ between runs\n";
      return 1;
    }
  }
  std::sort(times.begin(), times.end());
  std::fprintf(stderr, "skills=%zu roots=%zu issues=%zu\n", warm.skills.size(), warm.roots.size(), warm.issues.size());
  std::printf("%.1f\n", times[times.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "generate") return generate(args[1], std::stoul(args[2]), std::stoul(args[3]));
  if (args.size() == 3 && args[0] == "measure") return measure(args[1], std::stoi(args[2]));
  std::cerr << "usage: scan_bench generate <dir> <skills> <nested> | measure <dir> <runs>\n";
  return 2;
}
