#pragma once
// The cloud client's managed state. For now it holds only the process-wide
// installer lock; the HTTP client and the sync flag join it with the cloud
// client itself.
#include <memory>
#include <string_view>

#include "base/locks.h"

namespace norvelta::server {

// Texts a taker of a poisoned installer lock fails with; each family of
// callers names the lock its own way.
inline constexpr std::string_view installer_lock_unavailable = "skill installer lock is unavailable";
inline constexpr std::string_view local_installer_lock_unavailable = "local Skill installer lock is unavailable";
inline constexpr std::string_view local_operation_lock_unavailable = "local Skill operation lock is unavailable";

struct ServerState {
  // One exclusive lock for every change of a skill folder. It guards no data;
  // it only keeps changes from overlapping. Shared so blocking jobs can hold a
  // copy of the handle. Order: taken before the skill index lock, never after.
  std::shared_ptr<base::PoisonableMutex> installer_lock = std::make_shared<base::PoisonableMutex>();
};

}  // namespace norvelta::server
