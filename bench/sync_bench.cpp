// Full sync of many small synced skills.
//
//   sync_bench <origin> <token> <work folder> <skills>
//     Uploads <skills> synced skills of 5 small files each, then runs a
//     first full sync into an empty home below <work folder> and a second,
//     unchanged one. Writes the delivery URLs of the same packages, one a
//     line, to <work folder>/urls (the baseline fetches them with curl) and
//     prints "<first ms> <second ms> <peak KiB>", the last being the most
//     resident memory the process had during the two syncs.
//
//   sync_bench --hostile <framing>
//     Fetches one batch of 64 synced skills from a hostile cloud in a child
//     process, whose every package document is as large as a valid one can
//     be (20 MiB of content, about 28 MB of JSON), framed as <framing>:
//     "length", "chunked", or "length+chunked" (a Content-Length beside a
//     chunked body, which the body runs past). Prints "<peak KiB> <budget
//     KiB> <document KiB>": the most the batch added to the process's
//     resident memory, the batch budget and the share one document reserves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/file_system.h"
#include "base/runtime.h"
#include "server/api_client.h"
#include "server/records.h"
#include "server/responses.h"
#include "server/server_state.h"
#include "skills/package.h"
#include "support/environment.h"
#include "sync/sync_feed.h"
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

// VmRSS of /proc/self/status, in KiB.
unsigned long long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

constexpr int kHostileSkills = 64;

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The hostile cloud: answers each skill's download record with a delivery
// link, and each delivery with the one large document in `framing`.
[[noreturn]] void serve_hostile(int listener, const std::string& framing, const std::string& document,
                                const std::string& sha) {
  auto serve = [&](int fd) {
    std::string buffer;
    char chunk[65536];
    while (true) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      std::string target = head.substr(head.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      constexpr std::string_view records = "/api/v1/sync/skills/";
      if (target.starts_with(records)) {
        std::string key = target.substr(records.size(), target.find("/download") - records.size());
        std::string record = R"({"name":")" + key + R"(","description":"d","installTarget":"agents","sha256":")" + sha +
                             R"(","revision":1,"url":"/api/v1/delivery/packages/)" + key + "/" + sha +
                             R"(?token=t","expiresAt":"2030-01-01T00:00:00Z"})";
        if (!send_all(fd,
                      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(record.size()) + "\r\n\r\n" + record)) {
          return;
        }
        continue;
      }
      if (framing == "length") {
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(document.size()) + "\r\n\r\n") ||
            !send_all(fd, document)) {
          return;
        }
        continue;
      }
      std::string start = "HTTP/1.1 200 OK\r\n";
      if (framing == "length+chunked") start += "Content-Length: 64\r\n";
      if (!send_all(fd, start + "Transfer-Encoding: chunked\r\n\r\n")) return;
      constexpr std::size_t kPiece = 65536;
      for (std::size_t at = 0; at < document.size(); at += kPiece) {
        std::string_view piece = std::string_view(document).substr(at, kPiece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        if (!send_all(fd, size) || !send_all(fd, piece) || !send_all(fd, "\r\n")) return;
      }
      if (!send_all(fd, "0\r\n\r\n")) return;
    }
  };
  while (true) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd, &serve] {
      serve(fd);
      ::close(fd);
    }).detach();
  }
}

int hostile_batch(const std::string& framing) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  // The cloud runs in a child of its own, so that its document is not part
  // of the memory measured here; the package is built there as well.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    std::vector<skills::DecodedFile> files = {
        {"SKILL.md", std::string(skills::kMaxPackageBytes - 4096, 'a')},
    };
    const std::string sha = skills::package_hash(files);
    const std::string document = R"({"sha256":")" + sha + R"(","files":[{"path":"SKILL.md","dataBase64":")" +
                                 skills::encode_package_files(files)[0].data_base64 + R"("}]})";
    files.clear();
    if (::write(ready[1], sha.data(), sha.size()) != static_cast<ssize_t>(sha.size())) std::_Exit(1);
    ::close(ready[1]);
    serve_hostile(listener, framing, document, sha);
  }
  ::close(ready[1]);
  ::close(listener);
  std::string sha(64, '\0');
  std::size_t got = 0;
  while (got < sha.size()) {
    ssize_t n = ::read(ready[0], sha.data() + got, sha.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(ready[0]);
  auto finish = [&](int code) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return code;
  };
  if (got != sha.size()) {
    std::fprintf(stderr, "the hostile cloud did not start\n");
    return finish(1);
  }

  // The application's runtime, with its pools and allocator settings: the
  // batch fetches on its blocking pool as in the application.
  base::Runtime runtime;
  static const base::MapEnvironment no_variables;
  server::ApiClientSettings settings;
  settings.origin = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  settings.environment = &no_variables;
  settings.total_timeout = std::chrono::minutes(5);
  auto api = server::ApiClient::create({}, settings);
  if (!api) {
    std::fprintf(stderr, "%s\n", api.error().c_str());
    return finish(1);
  }
  std::vector<server::SyncedSkill> summaries;
  for (int i = 0; i < kHostileSkills; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "hostile-%02d", i);
    summaries.push_back({key, key, "d", skills::InstallTarget::agents, sha, true, 1});
  }
  std::vector<const server::SyncedSkill*> wanted;
  for (const auto& summary : summaries) wanted.push_back(&summary);

  sync::BatchBudget budget(sync::kBatchMemory);
  reset_peak_resident();
  const unsigned long long before = resident_kib();
  sync::FetchedBatch batch = sync::fetch_batch(*api, "token", wanted, 0, &budget);
  const unsigned long long peak = peak_resident_kib();
  if (batch.packages.empty()) {
    std::fprintf(stderr, "hostile batch brought nothing: %s\n", batch.error ? batch.error->c_str() : "");
    return finish(1);
  }
  std::printf("%llu %llu %llu\n", peak > before ? peak - before : 0ull,
              static_cast<unsigned long long>(budget.capacity() / 1024),
              static_cast<unsigned long long>(server::kPackageDocumentLimit * sync::kDocumentMemoryFactor / 1024));
  return finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--hostile") == 0) return hostile_batch(argv[2]);
  if (argc != 5) {
    std::fprintf(stderr, "usage: sync_bench <origin> <token> <work folder> <skills> | --hostile <framing>\n");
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
