// A second Norvelta window for the sync tests: a process of its own that
// runs full syncs of one home folder and application data folder against
// the cloud stand-in, as a second session of the same person would.
//
// It reads its settings from the environment (never from its arguments,
// which every local user can read): NORVELTA_SYNC_CLOUD (the cloud's
// origin), NORVELTA_SYNC_TOKEN (the session token), NORVELTA_SYNC_HOME and
// NORVELTA_SYNC_APP (the folders). For every line "sync" on its standard
// input it runs one full sync and answers one line on its standard output:
// "ok" or "error <text>". It ends at the end of its input.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "base/file_system.h"
#include "skills/installer_lock.h"
#include "support/environment.h"
#include "support/server_state.h"
#include "sync/sync_run.h"

using namespace norvelta;

int main() {
  auto setting = [](const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) {
      std::fprintf(stderr, "%s is not set\n", name);
      std::exit(2);
    }
    return std::string(value);
  };
  const std::string cloud = setting("NORVELTA_SYNC_CLOUD");
  const std::string token = setting("NORVELTA_SYNC_TOKEN");
  const std::filesystem::path home = setting("NORVELTA_SYNC_HOME");
  const std::filesystem::path app = setting("NORVELTA_SYNC_APP");

  auto state = test_support::make_server_state(cloud);
  // The lock every window of the application takes: its file in the
  // application data folder.
  state->installer_lock = std::make_shared<skills::InstallerLock>(app / skills::kInstallerLockFileName);
  base::MapEnvironment env;
  env.set("HOSTNAME", "second-window");

  for (std::string line; std::getline(std::cin, line);) {
    if (line != "sync") continue;
    auto result = sync::sync_now_with_token(*state, base::real_fs(), home, app, token, env);
    if (result)
      std::cout << "ok" << std::endl;
    else
      std::cout << "error " << result.error() << std::endl;
  }
  return 0;
}
