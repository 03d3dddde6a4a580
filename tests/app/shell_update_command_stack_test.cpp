// install_shell_update through the command router, as the page calls it:
// the installer comes from the update stand-in, is really started (a
// stand-in AppImage that records that it ran), and the application is asked
// to end after the status events went to the page.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/router.h"
#include "base/runtime.h"
#include "desktop_update/desktop_update_state.h"
#include "support/files.h"
#include "support/poll.h"
#include "support/temp_dir.h"
#include "support/update_stand_in.h"
#include "support/update_state.h"

namespace norvelta::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ShellUpdateCommandStack, TheInstallerIsStartedAndTheApplicationAskedToEnd) {
  auto stand_in = test_support::UpdateStandIn::fresh("shell-command");
  // The stand-in installer leaves a file beside itself when it runs.
  const std::string body = "#!/bin/sh\necho \"$$\" > \"$0.ran\"\n";
  auto published = stand_in.publish_installer("9.2.0", body, {{"enforcement", "required"}});

  test_support::TempDir dir;
  auto made =
      desktop_update::DesktopUpdateState::initialize_with(dir.path / "updates-v2", desktop_update::WebProtocolRoot(),
                                                          base::RuntimeVersionState(), stand_in.config());
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<desktop_update::DesktopUpdateState> state = *made;
  // Where a check that found the required shell leaves the state.
  test_support::offer_required_shell(*state, test_support::installer_artifact(published, "9.2.0"));
  ASSERT_FALSE(HasFatalFailure());

  auto states = std::make_shared<StateRegistry>();
  ASSERT_TRUE(states->manage(state));
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
  std::atomic<int> quits{0};
  base::Runtime runtime(2, 2);
  AppServices app;
  app.runtime = &runtime;
  app.emit = [&](std::string_view event, std::string payload) {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), json::parse(payload));
  };
  app.quit = [&] { ++quits; };
  Router router(std::move(app), states, command_table());

  std::promise<CommandAnswer> answered;
  auto answer = answered.get_future();
  router.dispatch("install_shell_update", "{}",
                  [&answered](CommandAnswer result) { answered.set_value(std::move(result)); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  CommandAnswer result = answer.get();
  ASSERT_TRUE(result) << result.error();
  json status = json::parse(*result);
  EXPECT_EQ(status.at("state"), "applying");
  EXPECT_FALSE(status.contains("progress"));
  EXPECT_EQ(quits.load(), 1);
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "norvelta://desktop-update-status");
    EXPECT_EQ(events.back().second.at("state"), "downloading");
    EXPECT_EQ(events.back().second.at("progress"), (json{{"downloaded", body.size()}, {"total", body.size()}}));
  }

  fs::path installer = dir.path / "updates-v2" / "shell" / "9.2.0" / published.at("fileName").get<std::string>();
  struct stat st {};
  ASSERT_EQ(::stat(installer.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  fs::path marker = installer.string() + ".ran";
  EXPECT_TRUE(test_support::poll_until([&] { return fs::exists(marker) && !test_support::read_file(marker).empty(); },
                                       std::chrono::seconds(10)));
}

}  // namespace
}  // namespace norvelta::app
