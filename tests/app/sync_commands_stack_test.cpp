// The skill sync commands as the page reaches them (router and command
// table) against the cloud stand-in over real sockets: arguments decoded by
// key, the home and application data folders resolved, the answer written
// as JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "app/router.h"
#include "app/run.h"
#include "base/env.h"
#include "base/runtime.h"
#include "server/server_state.h"
#include "skills/package.h"
#include "skills/scanner.h"
#include "skills/skill_index.h"
#include "support/devstack.h"
#include "support/environment.h"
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

  // Uploads a one-file synced skill under a key of this test's own.
  std::string upload_fresh_skill(std::string_view stem) {
    static std::mt19937_64 random{std::random_device{}()};
    std::string key(stem);
    for (int i = 0; i < 8; ++i) key += static_cast<char>('a' + random() % 26);
    std::vector<skills::DecodedFile> files = {
        {"SKILL.md", "---\nname: " + key + "\ndescription: synced " + key + "\n---\nBody.\n"}};
    server::UploadSkill body{key, "synced " + key, skills::InstallTarget::agents, skills::encode_package_files(files),
                             skills::package_hash(files)};
    EXPECT_TRUE(state->api.upload_skill(token, key, body));
    return key;
  }

  // The skill keys the library lists, from its snapshot when it has one.
  std::vector<std::string> library_keys() {
    auto answer = call("scan_skills", {{"force", false}});
    EXPECT_TRUE(answer) << answer.error();
    std::vector<std::string> keys;
    if (!answer) return keys;
    json document = json::parse(*answer);
    for (const auto& skill : document.at("skills")) keys.push_back(skill.at("skillKey"));
    return keys;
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

// The library answers from its snapshot; a download through the router must
// drop it, or the downloaded skill would stay hidden until a forced scan.
TEST_F(SyncCommandsStack, DownloadsDropTheLibrarySnapshot) {
  struct Case {
    const char* command;
    bool one;
  } cases[] = {{"download_cloud_skill", true}, {"download_cloud_skills", false}};
  for (const auto& c : cases) {
    std::string key = upload_fresh_skill("dl-index-");
    auto before = library_keys();
    EXPECT_EQ(std::count(before.begin(), before.end(), key), 0) << c.command;
    json args = {{"target", "agents"}, {"authToken", token}};
    if (c.one) args["skillKey"] = key;
    auto answer = call(c.command, args);
    ASSERT_TRUE(answer) << c.command << ": " << answer.error();
    ASSERT_TRUE(fs::exists(home.path / ".agents" / "skills" / key / "SKILL.md")) << c.command;
    auto after = library_keys();
    EXPECT_EQ(std::count(after.begin(), after.end(), key), 1) << c.command;
  }
}

}  // namespace
}  // namespace norvelta::app
