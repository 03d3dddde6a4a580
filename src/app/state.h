#pragma once
// The managed state objects that start-up registers, in their fixed order:
// the cloud client state, the empty sign-in state, the empty skill index.
// (The update state is registered later, by the setup step.)
#include <memory>
#include <optional>
#include <string>

#include "app/router.h"
#include "base/result.h"
#include "base/runtime_version_state.h"

namespace norvelta::base {
class Runtime;
}
namespace norvelta::server {
struct ServerState;
}

namespace norvelta::app {

inline constexpr const char* kServerClientNotConfigured = "server client should be configured";

// Builds the cloud client state around copies of the runtime version
// handles, for the compiled-in cloud origin or `api_origin` when given.
// Fails with the cloud client's own error text; start-up then stops.
[[nodiscard]] Result<std::shared_ptr<server::ServerState>> create_server_state(
    const base::RuntimeVersionState& versions, const std::optional<std::string>& api_origin = std::nullopt);

// Registers `server`, then an empty DesktopAuthState, then an empty
// SkillIndexState. Fails when a type is already managed.
[[nodiscard]] Status register_start_up_states(StateRegistry& registry, std::shared_ptr<server::ServerState> server);

// Starts the first scan of the home folder on the blocking pool, so that it
// runs while the window, the interface and the server check come up. The
// library's own request for the scan then waits for this one (or finds its
// stored result) instead of walking the folders again. Does nothing without
// a skill index or a home folder.
void start_first_scan(const StateRegistry& registry, base::Runtime& runtime);

}  // namespace norvelta::app
