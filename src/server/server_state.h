#pragma once
// The cloud client's managed state: the API client, the process-wide
// installer lock and the flag of a running full sync. One instance lives
// from start-up until the process ends and is shared by every command.
#include <atomic>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "base/runtime_version_state.h"
#include "server/api_client.h"
#include "skills/installer_lock.h"

namespace norvelta::server {

// Texts a taker of a poisoned installer lock fails with; each family of
// callers names the lock its own way.
inline constexpr std::string_view installer_lock_unavailable = "skill installer lock is unavailable";
inline constexpr std::string_view local_installer_lock_unavailable = "local Skill installer lock is unavailable";
inline constexpr std::string_view local_operation_lock_unavailable = "local Skill operation lock is unavailable";

struct ServerState {
  explicit ServerState(ApiClient client) : api(std::move(client)) {}

  // Builds the API client around the shared version handles (not copies of
  // their values, so every request sees what the updater last wrote); its
  // error text is returned unchanged. `settings` defaults to the compiled
  // origin and the process environment.
  [[nodiscard]] static Result<std::shared_ptr<ServerState>> with_runtime_version(
      base::RuntimeVersionState versions, const ApiClientSettings& settings = ApiClientSettings::production());

  ApiClient api;
  // One exclusive lock for every change of a skill folder. It guards no data;
  // it only keeps changes from overlapping. Shared so blocking jobs can hold a
  // copy of the handle. Order: taken before the skill index lock, never after.
  std::shared_ptr<skills::InstallerLock> installer_lock = std::make_shared<skills::InstallerLock>();
  // Set while a full sync runs.
  std::atomic<bool> sync_running{false};
};

}  // namespace norvelta::server
