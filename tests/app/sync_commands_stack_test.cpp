// The skill sync commands as the page reaches them (router and command
// table) against the cloud stand-in over real sockets: arguments decoded by
// key, the home and application data folders resolved, the answer written
// as JSON.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "app/router.h"
#include "app/run.h"
#include "base/env.h"
#include "base/runtime.h"
#include "server/server_state.h"
#include "skills/scanner.h"
#include "skills/skill_index.h"
#include "support/devstack.h"
#include "support/files.h"
#include "support/server_state.h"
#include "support/temp_dir.h"

namespace norvelta::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SyncCommandsStack : public ::testing::Test {
 protected:
  SyncCommandsStack()
      : cloud(test_support::devstack_info().at("cloud")),
        token(test_support::devstack_session_token("user_2teammateAvaChen00001")) {
    env.set("HOME", home.path.string());
    env.set("XDG_DATA_HOME", (home.path / "data").string());
    state = test_support::make_server_state(cloud);
    auto states = std::make_shared<StateRegistry>();
    EXPECT_TRUE(states->manage(state));
    EXPECT_TRUE(states->manage(std::make_shared<skills::SkillIndexState>(index)));
    AppServices app;
    app.runtime = &runtime;
    app.home_folder = [h = home.path] { return std::optional<fs::path>(h); };
    router = std::make_unique<Router>(std::move(app), states, command_table());
  }

  CommandAnswer call(std::string_view name, json args) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    router->dispatch(name, args.dump(), [promise](CommandAnswer answer) { promise->set_value(std::move(answer)); });
    return future.get();
  }

  std::string cloud;
  std::string token;
  test_support::TempHome home;
  base::MapEnvironment env;
  base::ScopedEnvironment scoped{env};
  std::shared_ptr<server::ServerState> state;
  skills::SkillIndexState index{[](const fs::path& h) { return skills::scan_home(h); }};
  base::Runtime runtime{2, 2};
  std::unique_ptr<Router> router;
};

TEST_F(SyncCommandsStack, SyncNowAndTheSwitchAnswerTheirRecords) {
  // A run from an empty feed position of a new device; the device's state
  // lands in the application data folder.
  auto ran = call("sync_now", {{"authToken", token}});
  ASSERT_TRUE(ran) << ran.error();
  json result = json::parse(*ran);
  EXPECT_EQ(result.at("previousCursor"), "0");
  EXPECT_TRUE(fs::exists(home.path / "data" / kApplicationId / "sync-state.json"));

  fs::path skill = home.path / ".agents" / "skills" / "cmd-switch" / "SKILL.md";
  fs::create_directories(skill.parent_path());
  test_support::write_file(skill, "---\nname: cmd-switch\ndescription: d\n---\n");
  auto on = call("set_skill_sync", {{"skillPath", skill.string()}, {"enabled", true}, {"authToken", token}});
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(*on, "{\"skillKey\":\"cmd-switch\",\"enabled\":true,\"uploaded\":true}");

  auto bad = call("download_cloud_skill", {{"skillKey", "Bad"}, {"target", "agents"}, {"authToken", token}});
  EXPECT_EQ(bad.error(), "Skill name is not portable");
  auto empty = call("upload_local_skills", {{"skillPaths", json::array()}, {"authToken", token}});
  EXPECT_EQ(empty.error(), "select between 1 and 1000 local Skills");
}

}  // namespace
}  // namespace norvelta::app
