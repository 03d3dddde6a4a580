#pragma once
// A cloud client state for tests that need one to exist: it talks to
// `origin` (by default a loopback port where nothing listens, so a stray
// request fails at once instead of reaching a real service) and reads no
// variable of the process environment.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/env.h"
#include "base/runtime_version_state.h"
#include "server/server_state.h"
#include "support/environment.h"

namespace norvelta::test_support {

inline std::shared_ptr<server::ServerState> make_server_state(
    std::string origin = "http://127.0.0.1:9", base::RuntimeVersionState versions = base::RuntimeVersionState()) {
  static const base::MapEnvironment no_variables;
  server::ApiClientSettings settings;
  settings.origin = std::move(origin);
  settings.environment = &no_variables;
  // Short limits, so that even a port that swallows requests cannot hold a
  // test for the production 20 seconds.
  settings.connect_timeout = std::chrono::seconds(1);
  settings.total_timeout = std::chrono::seconds(2);
  auto state = server::ServerState::with_runtime_version(std::move(versions), settings);
  if (!state) std::abort();
  return *state;
}

}  // namespace norvelta::test_support
