#pragma once
// The managed sign-in state: the running loopback sign-in service, if any,
// and the pending browser sign-in with its ticket, behind one mutex. It is
// created empty at start-up; the sign-in commands fill it once the service
// has started.
#include <optional>
#include <string>

#include "base/locks.h"
#include "base/result.h"

namespace norvelta::desktop_auth {

inline constexpr const char* kStateUnavailable = "Desktop authentication state is unavailable";
inline constexpr const char* kRuntimeNotReady = "Desktop authentication runtime is not ready";

class DesktopAuthState {
 public:
  DesktopAuthState() = default;
  DesktopAuthState(const DesktopAuthState&) = delete;
  DesktopAuthState& operator=(const DesktopAuthState&) = delete;

  // Whether the loopback sign-in service runs; fails with the state's own
  // texts when the lock is poisoned or the service has not started.
  [[nodiscard]] Status require_runtime() const;

  // Takes the pending one-time ticket (none when nothing is pending).
  [[nodiscard]] Result<std::optional<std::string>> take_ticket();

  // Test hook: poisons the lock as a holder that failed would.
  void poison_for_test() { mutex_.poison_for_test(); }

 private:
  mutable base::PoisonableMutex mutex_;
  // Until the sign-in service lands, nothing ever starts it: the origin
  // it was configured with stays empty and no ticket is ever pending.
  std::optional<std::string> runtime_origin_;
  std::optional<std::string> pending_ticket_;
};

}  // namespace norvelta::desktop_auth
