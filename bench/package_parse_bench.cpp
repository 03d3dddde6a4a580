// Reading and validating received package documents.
//
//   package_parse_bench generate <dir>
//     Writes big.json (SKILL.md and one file, 20971520 content bytes in
//     all, Base64 in JSON), many.json (SKILL.md and 999 files of 20 KiB)
//     and big.b64 / many.b64: the same content bytes as one Base64 text,
//     for the `base64 -d | sha256sum` baseline.
//   package_parse_bench profile <dir> <big|many> <runs>
//     Only the first figure below, for running under a profiler.
//   package_parse_bench measure <dir> <big|many> <runs>
//     Prints one line of median milliseconds:
//       read+validate  read_remote_package then validate_remote_package
//                      (what an install does with the answer's bytes)
//       simdjson       the document parse alone, simdjson's DOM
//       sax            the document parse alone, nlohmann's SAX interface
//       dom            nlohmann's DOM parse, the map-based parser the
//                      strict layer replaced, for comparison
//       decode         Base64 decoding of every file alone
//       hash           the package digest alone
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
#include "base/json.h"
#include "package_fixture.h"
#include "server/records.h"
#include "skills/package.h"

namespace fs = std::filesystem;
using namespace norvelta;
using namespace norvelta::skills;

namespace {

using namespace bench_fixture;

void write_package(const fs::path& json_path, const fs::path& b64_path, const std::vector<DecodedFile>& files) {
  RemotePackage package{"bench",
                        "bench",
                        "Benchmark skill",
                        "1.0.0",
                        InstallTarget::agents,
                        package_hash(files),
                        encode_package_files(files)};
  std::string all;
  for (const auto& file : files) all += file.bytes;
  write_file(json_path, base::json::write(package));
  write_file(b64_path, base::encode_base64(all));
}

template <class F>
double median_ms(int runs, F&& body) {
  body();  // warm-up
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

[[noreturn]] void die(const std::string& why) {
  std::cerr << why << "\n";
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "generate") {
    fs::path dir = argv[2];
    std::vector<DecodedFile> big = {{"SKILL.md", kSkillMd}, {"data.bin", random_bytes(kLimit - kSkillMd.size(), 1)}};
    write_package(dir / "big.json", dir / "big.b64", big);
    std::vector<DecodedFile> many = {{"SKILL.md", kSkillMd}};
    for (unsigned i = 1; i < 1000; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "files/f%04u.txt", i);
      many.push_back({name, random_bytes(20480, i)});
    }
    write_package(dir / "many.json", dir / "many.b64", many);
    return 0;
  }
  std::string mode = argc == 5 ? argv[1] : "";
  if (mode != "measure" && mode != "profile") {
    std::cerr << "usage: package_parse_bench generate <dir> | measure|profile <dir> big|many <runs>\n";
    return 2;
  }
  std::string text = read_file(fs::path(argv[2]) / (std::string(argv[3]) + ".json"));
  int runs = std::atoi(argv[4]);

  double read_validate = median_ms(runs, [&] {
    auto package = server::read_remote_package(text);
    if (!package) die(package.error());
    auto validated = validate_remote_package(std::move(*package), "bench");
    if (!validated) die(validated.error());
  });
  if (mode == "profile") {
    // The read and validation alone, for a profiler.
    std::printf("%.2f\n", read_validate);
    return 0;
  }
  auto parse_only = [&](base::json::detail::Parser parser) {
    return median_ms(runs, [&] {
      auto document = base::json::detail::parse_with(text, parser);
      if (!document) die(document.error());
    });
  };
  double simd = parse_only(base::json::detail::Parser::simdjson);
  double sax = parse_only(base::json::detail::Parser::nlohmann_sax);
  double dom = median_ms(runs, [&] { (void)nlohmann::json::parse(text); });

  auto package = server::read_remote_package(text);
  if (!package) die(package.error());
  double decode = median_ms(runs, [&] {
    for (const auto& file : package->files) {
      if (!base::decode_base64(file.data_base64)) die("invalid Base64");
    }
  });
  std::vector<DecodedFile> files;
  for (const auto& file : package->files) files.push_back({file.path, *base::decode_base64(file.data_base64)});
  double hash = median_ms(runs, [&] { (void)package_hash(files); });

  std::printf("%.2f %.2f %.2f %.2f %.2f %.2f\n", read_validate, simd, sax, dom, decode, hash);
  return 0;
}
