#pragma once
// The loopback stand-ins of the `window` set, for window tests of the built
// application itself. Its cloud origin and the interface's sign-in provider
// and web site are compiled in and name the `run` ports, which belong to
// `make run`; these tests start stand-ins of their own and point the
// application at them at run time: the cloud origin through the shell's
// options, and the interface through a store that serves the embedded
// interface with the stand-ins' addresses in place of the compiled-in ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/asset_store.h"
#include "app/run.h"
#include "base/base64.h"
#include "base/process.h"
#include "norvelta/build_config.h"

namespace norvelta::test_support {

// Whether nothing listens on 127.0.0.1:`port`, asked as a listening server
// asks: with SO_REUSEADDR, so that connections of an earlier run still in
// TIME_WAIT do not count as a listener.
inline bool loopback_port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

inline std::filesystem::path devstack_folder() {
  return std::filesystem::path(NORVELTA_TESTS_DIR) / ".." / "tools" / "devstack";
}

// Makes the stand-ins' fake browser the test's default browser: first on
// PATH, for the links the application opens with xdg-open, and the
// desktop's handler of http links in the test's XDG folders (set before),
// with which the application opens its sign-in page. Answers whether the
// handler could be registered.
inline bool use_fake_browser() {
  using namespace std::chrono_literals;
  const std::filesystem::path folder = devstack_folder() / "fake-browser";
  const char* inherited = std::getenv("PATH");
  std::string path = folder.string() + ":" + (inherited ? inherited : "");
  ::setenv("PATH", path.c_str(), 1);
  auto made = base::run_process({"sh", (folder / "make-default").string()}, {.timeout = 30s});
  return made && made->exited && made->exit_code == 0;
}

// The info file of the stand-ins started on `folder`, or nothing.
inline std::optional<nlohmann::json> read_run_stack(const std::filesystem::path& folder) {
  std::ifstream in(folder / "stack.json");
  auto info = nlohmann::json::parse(in, nullptr, false);
  if (info.is_discarded() || !info.is_object()) return std::nullopt;
  return info;
}

// The embedded interface with the stand-ins' sign-in provider and web site
// in place of the compiled-in ones (the values the build wrote into the
// interface's script). Counts what it rewrote, so a test can tell that the
// page it loaded really talks to its own stand-ins.
class StandInAssetStore final : public app::AssetStore {
 public:
  StandInAssetStore(const std::string& provider_origin, const std::string& site_origin) {
    const std::string built_key(build_config::kSignInPublishableKey);
    auto built_api = publishable_key_frontend_api(built_key);
    replacements_.emplace_back(built_key, publishable_key_for(provider_origin));
    if (built_api) replacements_.emplace_back("https://" + *built_api, provider_origin);
    replacements_.emplace_back(std::string(build_config::kWebSiteOrigin), site_origin);
  }

  std::optional<app::Asset> get(std::string_view relative_path) const override {
    auto asset = embedded_.get(relative_path);
    if (!asset || !asset->content_type.starts_with("text/javascript")) return asset;
    for (const auto& [from, to] : replacements_) {
      for (std::size_t at = asset->bytes.find(from); at != std::string::npos; at = asset->bytes.find(from, at)) {
        asset->bytes.replace(at, from.size(), to);
        at += to.size();
        ++rewritten_;
      }
    }
    return asset;
  }

  // How many compiled-in values the served scripts had replaced so far.
  std::size_t rewritten() const { return rewritten_; }

  // The provider's publishable key for a frontend API origin
  // ("https://host:port"): "pk_live_" and the Base64 of "host:port$"
  // without padding, the form the provider's script reads.
  static std::string publishable_key_for(const std::string& origin) {
    std::string encoded = base::encode_base64(origin.substr(origin.find("://") + 3) + "$");
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    return "pk_live_" + encoded;
  }

 private:
  // "host:port" from a key made as above.
  static std::optional<std::string> publishable_key_frontend_api(const std::string& key) {
    std::string text = key.substr(key.find('_', 3) + 1);
    while (text.size() % 4 != 0) text.push_back('=');
    auto decoded = base::decode_base64(text);
    if (!decoded || !decoded->ends_with('$')) return std::nullopt;
    decoded->pop_back();
    return *decoded;
  }

  app::EmbeddedAssetStore embedded_;
  std::vector<std::pair<std::string, std::string>> replacements_;
  mutable std::atomic<std::size_t> rewritten_ = 0;
};

// Points the application of `options` at the stand-ins of `info`: the cloud
// origin, and the interface through a StandInAssetStore (answered, so the
// caller can check it was used).
inline std::shared_ptr<StandInAssetStore> use_run_stack(app::ShellOptions& options, const nlohmann::json& info) {
  auto store =
      std::make_shared<StandInAssetStore>(info.value("provider", std::string()), info.value("site", std::string()));
  options.api_origin = info.value("cloud", std::string());
  options.assets = store;
  return store;
}

// Starts the stand-ins of the `window` set in the background, with their
// pid, info and log files in `folder` and their kept state in
// folder/stand-ins; answers their info file ({cloud, provider, site, ...})
// or nothing when they could not start. Started again on the same folder,
// they find the state of the last run. A port of the set that is taken falls
// back to a free one: the application follows the info file, never fixed
// ports.
inline std::optional<nlohmann::json> start_run_stack(const std::filesystem::path& folder) {
  using namespace std::chrono_literals;
  const char* node = std::getenv("NORVELTA_NODE");
  auto started = base::run_process({node ? node : "node", (devstack_folder() / "devstack.mjs").string(), "--profile",
                                    "window", "--background", "--pid-file", (folder / "stack.pid").string(), "--info",
                                    (folder / "stack.json").string(), "--log", (folder / "stack.log").string(),
                                    "--state", (folder / "stand-ins").string()},
                                   {.timeout = 60s});
  if (!started || !started->exited || started->exit_code != 0) return std::nullopt;
  return read_run_stack(folder);
}

inline void stop_run_stack(const std::filesystem::path& folder) {
  using namespace std::chrono_literals;
  const char* node = std::getenv("NORVELTA_NODE");
  (void)base::run_process({node ? node : "node", (devstack_folder() / "devstack.mjs").string(), "--stop", "--pid-file",
                           (folder / "stack.pid").string()},
                          {.timeout = 30s});
}

}  // namespace norvelta::test_support
