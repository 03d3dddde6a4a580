#include "app/state.h"

#include "app/run.h"
#include "base/paths.h"
#include "base/runtime.h"
#include "desktop_auth/desktop_auth_state.h"
#include "server/server_state.h"
#include "skills/installer_lock.h"
#include "skills/skill_index.h"

namespace norvelta::app {

Result<std::shared_ptr<server::ServerState>> create_server_state(const base::RuntimeVersionState& versions,
                                                                 const std::optional<std::string>& api_origin) {
  auto settings = server::ApiClientSettings::production();
  if (api_origin) settings.origin = *api_origin;
  auto state = server::ServerState::with_runtime_version(versions, settings);
  if (!state) return state;
  // The application is single instance per session bus only: a second
  // session of the same person (a remote desktop beside the local one)
  // runs a second process on the same home folder. The installer lock's
  // file in the application data folder orders the skill folder writers of
  // both. Without a data folder there is no home either, and every writer
  // fails before it needs the lock.
  if (auto data = application_data_dir())
    (*state)->installer_lock = std::make_shared<skills::InstallerLock>(*data / skills::kInstallerLockFileName);
  return state;
}

Status register_start_up_states(StateRegistry& registry, std::shared_ptr<server::ServerState> server) {
  if (auto status = registry.manage<server::ServerState>(std::move(server)); !status) return status;
  if (auto status = registry.manage<desktop_auth::DesktopAuthState>(std::make_shared<desktop_auth::DesktopAuthState>());
      !status) {
    return status;
  }
  return registry.manage<skills::SkillIndexState>(std::make_shared<skills::SkillIndexState>());
}

void start_first_scan(const StateRegistry& registry, base::Runtime& runtime) {
  auto index = registry.get<skills::SkillIndexState>();
  auto home = base::home_folder();
  if (!index || !home || home->empty()) return;
  runtime.post_blocking([index = std::move(index), home = std::move(*home)] { (void)index->scan(home, false); });
}

}  // namespace norvelta::app
