// Start-up without a window: the shared handles, the managed state and the
// application data folder.
#include "app/run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/state.h"
#include "base/env.h"
#include "desktop_auth/desktop_auth_state.h"
#include "platform/opener.h"
#include "server/server_state.h"
#include "skills/installer_lock.h"
#include "skills/skill_index.h"
#include "support/environment.h"
#include "support/recording_platform.h"
#include "support/server_state.h"

namespace norvelta::app {
namespace {

TEST(StartUp, RegistersTheStartUpStateAndFreshHandles) {
  platform::RecordingOpener opener;
  ShellOptions options;
  options.opener = &opener;
  auto shell = Shell::create(std::move(options));
  ASSERT_TRUE(shell) << shell.error();
  const auto& states = *(*shell)->states();

  EXPECT_NE(states.get<server::ServerState>(), nullptr);
  auto auth = states.get<desktop_auth::DesktopAuthState>();
  ASSERT_NE(auth, nullptr);
  // Empty sign-in state: no service runs and no ticket can be taken.
  EXPECT_EQ(auth->configured_runtime().error(), "Desktop authentication runtime is not ready");
  EXPECT_EQ(desktop_auth::take_desktop_auth_ticket(*auth).error(), "Desktop authentication runtime is not ready");
  auto index = states.get<skills::SkillIndexState>();
  ASSERT_NE(index, nullptr);
  EXPECT_FALSE(index->cached_scan());

  // Each type once: a second object of a managed type is refused.
  EXPECT_FALSE((*shell)->states()->manage(test_support::make_server_state()));

  EXPECT_EQ((*shell)->runtime_versions().web_sequence(), 1u);
  EXPECT_FALSE((*shell)->runtime_versions().policy_verified());
  EXPECT_EQ((*shell)->protocol_root().get(), std::nullopt);
  EXPECT_FALSE((*shell)->setup_error());
  EXPECT_EQ((*shell)->context().opener, &opener);
}

TEST(StartUp, ApplicationDataFolder) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::string expected;
  };
  const Case cases[] = {
      {{{"HOME", "/h"}}, "/h/.local/share/app.norvelta.desktop"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}}, "/x/app.norvelta.desktop"},
      // A relative or empty XDG_DATA_HOME is ignored.
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}}, "/h/.local/share/app.norvelta.desktop"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", ""}}, "/h/.local/share/app.norvelta.desktop"},
  };
  for (const auto& c : cases) {
    base::MapEnvironment env(c.vars);
    base::ScopedEnvironment scope(env);
    auto dir = application_data_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->string(), c.expected);
    // The installer lock's file, which orders this window's writers of
    // skill folders with those of another window on the same home.
    auto server = create_server_state(base::RuntimeVersionState());
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ((*server)->installer_lock->lock_file(), *dir / "installer.lock");
  }
}

// Without a display the application cannot be built: the start stops with
// its own message and status instead of GTK ending the process.
TEST(StartUp, NoDisplayStopsWithTheStartUpStatus) {
  // GDK reads the real environment.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND"}) unsetenv(name);
  ShellOptions options;
  options.single_instance = false;
  options.application_id = "app.norvelta.desktop.test-no-display";
  bool hook_ran = false;
  options.hooks.on_web_view_created.push_back([&](const ShellContext&) { hook_ran = true; });
  auto shell = Shell::create(std::move(options));
  ASSERT_TRUE(shell) << shell.error();
  testing::internal::CaptureStderr();
  int status = (*shell)->run();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 101);
  EXPECT_NE(err.find("cannot open the display"), std::string::npos) << err;
  EXPECT_FALSE(hook_ran);
}

TEST(DesktopAuthState, PoisonedStateIsUnavailable) {
  desktop_auth::DesktopAuthState state;
  state.poison_for_test();
  EXPECT_EQ(state.configured_runtime().error(), "Desktop authentication state is unavailable");
  EXPECT_EQ(desktop_auth::take_desktop_auth_ticket(state).error(), "Desktop authentication state is unavailable");
}

}  // namespace
}  // namespace norvelta::app
