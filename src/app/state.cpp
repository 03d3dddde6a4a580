#include "app/state.h"

#include "desktop_auth/desktop_auth_state.h"
#include "server/server_state.h"
#include "skills/skill_index.h"

namespace norvelta::app {

Result<std::shared_ptr<server::ServerState>> create_server_state(const base::RuntimeVersionState& versions) {
  return server::ServerState::with_runtime_version(versions);
}

Status register_start_up_states(StateRegistry& registry, std::shared_ptr<server::ServerState> server) {
  if (auto status = registry.manage<server::ServerState>(std::move(server)); !status) return status;
  if (auto status = registry.manage<desktop_auth::DesktopAuthState>(std::make_shared<desktop_auth::DesktopAuthState>());
      !status) {
    return status;
  }
  return registry.manage<skills::SkillIndexState>(std::make_shared<skills::SkillIndexState>());
}

}  // namespace norvelta::app
