#pragma once
// A real Secret Service for tests that run on their own session bus
// (dbus-run-session): GNOME Keyring's daemon, started with its login
// keyring created and unlocked under the test's own HOME and XDG folders.
#include <stdio.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/credential_store.h"

namespace norvelta::test_support {

// Starts the daemon (it forks into the background and ends with the bus)
// and waits until it answers lookups. False when it cannot be had.
inline bool start_unlocked_keyring() {
  FILE* daemon = ::popen("gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1", "w");
  if (!daemon) return false;
  ::fputs("norvelta-test-keyring", daemon);
  if (::pclose(daemon) != 0) return false;
  for (int i = 0; i < 100; ++i) {
    if (platform::secret_service_available("norvelta-test", "probe")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace norvelta::test_support
