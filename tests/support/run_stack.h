#pragma once
// The loopback stand-ins on the ports of the `run` set, for window tests of
// the built application itself: its cloud origin and the sign-in provider's
// publishable key are compiled in and name those ports, so the stand-ins the
// ctest fixture starts on the `test` ports cannot serve it. The ports are
// busy while `make run` is open; such a test skips then.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process.h"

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

// Starts the stand-ins of the `run` set in the background, with their pid,
// info and log files in `folder` and their kept state in folder/stand-ins
// (never the user's own `make run` world); answers their info file ({cloud,
// provider, site, ...}) or nothing when they could not start. Started again
// on the same folder, they find the state of the last run.
inline std::optional<nlohmann::json> start_run_stack(const std::filesystem::path& folder) {
  using namespace std::chrono_literals;
  const char* node = std::getenv("NORVELTA_NODE");
  auto started = base::run_process({node ? node : "node", (devstack_folder() / "devstack.mjs").string(), "--profile",
                                    "run", "--background", "--pid-file", (folder / "stack.pid").string(), "--info",
                                    (folder / "stack.json").string(), "--log", (folder / "stack.log").string(),
                                    "--state", (folder / "stand-ins").string()},
                                   {.timeout = 60s});
  if (!started || !started->exited || started->exit_code != 0) return std::nullopt;
  std::ifstream in(folder / "stack.json");
  auto info = nlohmann::json::parse(in, nullptr, false);
  if (info.is_discarded()) return std::nullopt;
  return info;
}

inline void stop_run_stack(const std::filesystem::path& folder) {
  using namespace std::chrono_literals;
  const char* node = std::getenv("NORVELTA_NODE");
  (void)base::run_process({node ? node : "node", (devstack_folder() / "devstack.mjs").string(), "--stop", "--pid-file",
                           (folder / "stack.pid").string()},
                          {.timeout = 30s});
}

}  // namespace norvelta::test_support
