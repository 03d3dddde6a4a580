#pragma once
// The window's command bridge for tests that drive the interface against the
// cloud stand-in: the bridge gets a state registry of its own whose cloud
// client reaches the stand-in at `cloud` (its test port, not the origin the
// build compiled in) and marks every request with `marker` as its web
// sequence, so a test can find its own requests in the stand-in's log.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/command_bridge.h"
#include "app/run.h"
#include "app/state.h"
#include "base/runtime.h"
#include "base/runtime_version_state.h"
#include "support/server_state.h"

namespace norvelta::test_support {

inline std::shared_ptr<app::CommandBridge> attach_bridge_to_stand_in(const app::ShellContext& context,
                                                                     const std::string& cloud, std::uint64_t marker,
                                                                     base::Runtime& runtime) {
  app::ShellContext ours = context;
  ours.states = std::make_shared<app::StateRegistry>();
  base::RuntimeVersionState versions;
  versions.set_web_sequence(marker);
  if (!app::register_start_up_states(*ours.states, make_server_state(cloud, versions))) std::abort();
  return app::CommandBridge::attach(ours, runtime);
}

}  // namespace norvelta::test_support
