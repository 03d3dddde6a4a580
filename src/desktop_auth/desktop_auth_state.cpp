#include "desktop_auth/desktop_auth_state.h"

namespace norvelta::desktop_auth {

Status DesktopAuthState::require_runtime() const {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return fail(kStateUnavailable);
  if (!runtime_origin_) return fail(kRuntimeNotReady);
  return {};
}

Result<std::optional<std::string>> DesktopAuthState::take_ticket() {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return fail(kStateUnavailable);
  if (!runtime_origin_) return fail(kRuntimeNotReady);
  return std::exchange(pending_ticket_, std::nullopt);
}

}  // namespace norvelta::desktop_auth
