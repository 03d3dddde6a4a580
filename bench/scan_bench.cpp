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
//   scan_bench memory <dir> <scans>
//     Forced scans as the library's "Rescan" runs them: each one a job of
//     the runtime's blocking pool that scans through the skill index and
//     turns the result into the command's JSON answer. Prints the resident
//     memory in MiB after the first and after the last scan, each read once
//     the process has settled; the median time of a rescan, and that of a
//     rescan once the memory went back to the system, go to stderr.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/runtime.h"
#include "platform/file_search.h"
#include "skills/roots.h"
#include "skills/scanner.h"
#include "skills/skill_index.h"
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

// Resident memory of this process in MiB.
double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Memory goes back to the system a moment after the last scan; the size is
// read once it has stopped falling for a second.
double settled_mib() {
  std::this_thread::sleep_for(2 * skills::kMemoryReleaseDelay);
  double size = resident_mib();
  for (int steady = 0, polls = 0; steady < 10 && polls < 100; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double now = resident_mib();
    steady = now < size ? 0 : steady + 1;
    size = std::min(size, now);
  }
  return size;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int memory(const fs::path& dir, int scans) {
  std::ifstream in(dir / "nested.list", std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  ListSearch search(platform::split_zero_separated(data));
  base::MapEnvironment env;
  base::ScopedEnvironment scoped(env);
  fs::path home = dir / "home";
  // The application's runtime: the scan's parsing fans out over its
  // blocking pool, as in the running program.
  base::Runtime runtime;
  skills::SkillIndexState index([&](const fs::path& scanned) {
    skills::ScanOptions options;
    options.search = &search;
    return skills::scan_all(scanned, options);
  });
  std::size_t skills = 0, answer_bytes = 0;
  // One rescan; answers its time in milliseconds.
  auto rescan = [&] {
    auto start = std::chrono::steady_clock::now();
    std::promise<void> done;
    runtime.post_blocking([&] {
      auto answer = nlohmann::ordered_json(skills::scan_skills_blocking(index, home, true));
      skills = answer.at("skills").size();
      answer_bytes = answer.dump().size();
      done.set_value();
    });
    done.get_future().get();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  rescan();
  double first = settled_mib();
  std::vector<double> times;
  for (int i = 1; i < scans; ++i) times.push_back(rescan());
  double last = settled_mib();
  // A rescan after the memory went back takes its pages from the system
  // again.
  std::vector<double> after_release;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) (void)settled_mib();
    after_release.push_back(rescan());
  }
  if (!times.empty()) std::fprintf(stderr, "median rescan %.0f ms, ", median(times));
  std::fprintf(stderr, "rescan after a release %.0f ms, skills=%zu answer=%zu bytes\n", median(after_release), skills,
               answer_bytes);
  std::printf("%.1f %.1f\n", first, last);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "generate") return generate(args[1], std::stoul(args[2]), std::stoul(args[3]));
  if (args.size() == 3 && args[0] == "measure") return measure(args[1], std::stoi(args[2]));
  if (args.size() == 3 && args[0] == "memory") return memory(args[1], std::stoi(args[2]));
  std::cerr << "usage: scan_bench generate <dir> <skills> <nested> | measure <dir> <runs> | memory <dir> <scans>\n";
  return 2;
}
