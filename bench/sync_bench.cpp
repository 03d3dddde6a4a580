// Full sync of many small synced skills.
//
//   sync_bench <origin> <token> <work folder> <skills>
//     Uploads <skills> synced skills of 5 small files each, then runs a
//     first full sync into an empty home below <work folder> and a second,
//     unchanged one. Writes the delivery URLs of the same packages, one a
//     line, to <work folder>/urls (the baseline fetches them with curl) and
//     prints "<first ms> <second ms> <peak KiB>", the last being the most
//     resident memory the process had during the two syncs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/file_system.h"
#include "server/api_client.h"
#include "server/records.h"
#include "server/responses.h"
#include "server/server_state.h"
#include "skills/package.h"
#include "support/environment.h"
#include "sync/sync_run.h"

using namespace norvelta;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Linux resets the process's peak resident set (VmHWM) to its current
// size when "5" is written to clear_refs.
void reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// VmHWM of /proc/self/status, in KiB; 0 when it cannot be read.
unsigned long long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: sync_bench <origin> <token> <work folder> <skills>\n");
    return 2;
  }
  const std::string token = argv[2];
  const fs::path work = argv[3];
  const int count = std::atoi(argv[4]);
  static const base::MapEnvironment no_variables;
  server::ApiClientSettings settings;
  settings.origin = argv[1];
  settings.environment = &no_variables;
  auto state = server::ServerState::with_runtime_version({}, settings);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 1;
  }
  server::ApiClient& api = (*state)->api;
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "bench-%04d", i);
    keys.push_back(key);
    std::vector<skills::DecodedFile> files = {
        {"SKILL.md", "---\nname: " + keys.back() + "\ndescription: bench " + keys.back() + "\n---\nBody.\n"}};
    for (int f = 1; f < 5; ++f) files.push_back({"ref/file" + std::to_string(f) + ".md", std::string(600, 'a' + f)});
    skills::sort_package_files(files);
    server::UploadSkill body{keys.back(), "bench " + keys.back(), skills::InstallTarget::agents,
                             skills::encode_package_files(files), skills::package_hash(files)};
    if (auto sent = api.upload_skill(token, keys.back(), body); !sent) {
      std::fprintf(stderr, "upload: %s\n", sent.error().c_str());
      return 1;
    }
  }
  std::ofstream urls(work / "urls");
  for (const auto& key : keys) {
    auto response =
        server::send_request(api, api.authenticated_request("GET", "/api/v1/sync/skills/" + key + "/download", token));
    auto body =
        response ? server::read_body_limited(std::move(*response), server::kApiJsonLimit) : Result<std::string>();
    auto record = body ? server::read_package_download(*body) : Result<server::PackageDownload>();
    if (!record) {
      std::fprintf(stderr, "download record of %s failed\n", key.c_str());
      return 1;
    }
    urls << api.base_url() << record->url << "\n";
  }
  urls.close();

  const fs::path home = work / "home";
  const fs::path app = work / "app";
  fs::create_directories(home);
  auto timed = [&]() -> double {
    auto start = Clock::now();
    auto result = sync::sync_now_with_token(**state, base::real_fs(), home, app, token, no_variables);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!result) {
      std::fprintf(stderr, "sync: %s\n", result.error().c_str());
      std::exit(1);
    }
    return ms;
  };
  // The peak counts from here: the uploads before do not belong to it.
  reset_peak_resident();
  double first = timed();
  double second = timed();
  std::printf("%.2f %.2f %llu\n", first, second, static_cast<unsigned long long>(peak_resident_kib()));
  return 0;
}
