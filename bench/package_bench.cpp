// Package form and staged installation benchmark.
//
//   package_bench generate <dir>
//     Writes the fixtures: big.json (a received package of SKILL.md and one
//     file, 20971520 bytes in all, Base64 in JSON), many.json (SKILL.md and
//     999 files of 20 KiB), big.b64 / many.b64 (the same content bytes as one
//     Base64 text, for the `base64 -d | sha256sum` baseline), and the skill
//     folders src-big (one 20 MiB file) and src-many (1,000 files of 1 KiB)
//     for the install and its `cp -r` baseline.
//   package_bench hash <dir> <runs>          median ms of package_hash over big
//   package_bench validate <dir> <big|many> <runs>
//     median ms of JSON parse + validate_remote_package, then of the
//     validation alone
//   package_bench install <dir> <big|many> <runs> [fresh]
//     median ms of install_package_with_overwrite replacing the installed
//     copy (which includes removing the old one), or with `fresh` of a first
//     install into an empty root (the old copy removed before each run,
//     untimed), which is what `cp -r` does
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "package_fixture.h"
#include "server/records.h"
#include "skills/install.h"
#include "skills/package.h"

namespace fs = std::filesystem;
using namespace norvelta;
using namespace norvelta::skills;

namespace {

using namespace bench_fixture;

std::vector<DecodedFile> big_files() {
  return {{"SKILL.md", kSkillMd}, {"data.bin", random_bytes(kLimit - kSkillMd.size(), 1)}};
}

std::vector<DecodedFile> many_files(std::size_t count, std::size_t size) {
  std::vector<DecodedFile> files = {{"SKILL.md", kSkillMd}};
  for (std::size_t i = 1; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "files/f%04zu.txt", i);
    files.push_back({name, random_bytes(size, static_cast<unsigned>(i))});
  }
  return files;
}

void write_package(const fs::path& json_path, const fs::path& b64_path, const std::vector<DecodedFile>& files) {
  nlohmann::ordered_json package = {{"slug", "bench"},
                                    {"name", "bench"},
                                    {"description", "Benchmark skill"},
                                    {"version", "1.0.0"},
                                    {"installTarget", "agents"}};
  package["sha256"] = package_hash(files);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::string all;
  for (const auto& wire : encode_package_files(files)) list.push_back(package_file_json(wire));
  for (const auto& file : files) all += file.bytes;
  package["files"] = std::move(list);
  write_file(json_path, package.dump());
  write_file(b64_path, base::encode_base64(all));
}

void write_folder(const fs::path& dir, const std::vector<DecodedFile>& files) {
  for (const auto& file : files) write_file(dir / file.path, file.bytes);
}

template <class F, class P = void (*)()>
double median_ms(
    int runs, F&& body, P&& prepare = [] {}) {
  prepare();
  body();  // warm-up
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    prepare();
    auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The product's reader of package documents (the strict JSON layer).
RemotePackage parse_package(const std::string& text) {
  auto package = server::read_remote_package(text);
  if (!package) {
    std::cerr << package.error() << "\n";
    std::exit(1);
  }
  return std::move(*package);
}

int usage() {
  std::cerr << "usage: package_bench generate <dir> | hash <dir> <runs> | validate|install <dir> big|many <runs>"
               " [fresh]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string mode = argv[1];
  fs::path dir = argv[2];
  if (mode == "generate") {
    write_package(dir / "big.json", dir / "big.b64", big_files());
    write_package(dir / "many.json", dir / "many.b64", many_files(1000, 20480));
    write_folder(dir / "src-big" / "bench", big_files());
    write_folder(dir / "src-many" / "bench", many_files(1000, 1024));
    return 0;
  }
  if (mode == "hash" && argc == 4) {
    auto files = big_files();
    std::string digest;
    double ms = median_ms(std::atoi(argv[3]), [&] { digest = package_hash(files); });
    std::printf("%.2f\n", ms);
    return 0;
  }
  if (argc != 5 && !(argc == 6 && mode == "install" && std::string(argv[5]) == "fresh")) return usage();
  bool fresh = argc == 6;
  std::string which = argv[3];
  int runs = std::atoi(argv[4]);
  if (mode == "validate") {
    // Prints two medians: JSON parse + validation, and validation alone
    // (the parse belongs to the cloud client's JSON reader).
    std::string text = read_file(dir / (which + ".json"));
    auto check = [](const Result<ValidatedPackage>& validated) {
      if (!validated) {
        std::cerr << validated.error() << "\n";
        std::exit(1);
      }
    };
    double with_parse = median_ms(runs, [&] { check(validate_remote_package(parse_package(text), "bench")); });
    RemotePackage parsed = parse_package(text);
    double alone = median_ms(runs, [&] {
      RemotePackage copy = parsed;  // validation consumes its package
      check(validate_remote_package(std::move(copy), "bench"));
    });
    // The copy above is part of the timed body; time a copy alone and take
    // it off so the figure is validation only.
    double copy_ms = median_ms(runs, [&] {
      RemotePackage copy = parsed;
      (void)copy;
    });
    std::printf("%.2f %.2f\n", with_parse, std::max(0.0, alone - copy_ms));
    return 0;
  }
  if (mode == "install") {
    auto files = collect_local_files(dir / ("src-" + which) / "bench");
    if (!files) {
      std::cerr << files.error() << "\n";
      return 1;
    }
    ValidatedPackage package{"bench", "1", package_hash(*files), std::move(*files), InstallTarget::agents};
    fs::path root = dir / ("root-" + which);
    auto install = [&] {
      auto installed = install_package_with_overwrite(root, package, true);
      if (!installed) {
        std::cerr << installed.error() << "\n";
        std::exit(1);
      }
    };
    auto remove_copy = [&] {
      std::error_code ec;
      fs::remove_all(root / "bench", ec);
    };
    double ms = fresh ? median_ms(runs, install, remove_copy) : median_ms(runs, install);
    std::printf("%.2f\n", ms);
    return 0;
  }
  return usage();
}
