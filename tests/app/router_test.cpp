// The command router and the local command wrappers, driven through
// dispatch() exactly as the bridge drives them, with recording jobs in place
// of the skill library so each case shows what a wrapper decoded, what it
// handed to its job and how it answered.
#include "app/router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/command_table.h"
#include "app/local_commands.h"
#include "base/env.h"
#include "base/runtime.h"
#include "desktop_auth/desktop_auth_state.h"
#include "desktop_update/desktop_update_state.h"
#include "platform/opener.h"
#include "server/server_state.h"
#include "skills/skill_index.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/recording_platform.h"
#include "support/server_state.h"
#include "support/temp_dir.h"

namespace norvelta::app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct Answer {
  CommandAnswer answer;
  bool before_return = false;  // answered before dispatch() returned
  std::thread::id thread;
  int count = 0;
};

// What the recording jobs saw.
struct JobLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::optional<bool> force;
  std::optional<fs::path> home;
  std::optional<skills::InstallTarget> target;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

LocalJobs recording_jobs(std::shared_ptr<JobLog> log) {
  LocalJobs jobs;
  jobs.scan_skills = [log](skills::SkillIndexState, fs::path home, bool force) -> JobResult {
    log->add("scan");
    std::lock_guard lock(log->mutex);
    log->force = force;
    log->home = home;
    return ordered_json::parse(R"({"skills":[],"roots":[],"issues":[]})");
  };
  jobs.detect_agents = [log]() -> JobResult {
    log->add("detect");
    return ordered_json::array();
  };
  jobs.plan_skill_open_with_agent = [log](skills::SkillIndexState, fs::path home, std::string,
                                          skills::InstallTarget target) -> JobResult {
    log->add("plan");
    std::lock_guard lock(log->mutex);
    log->home = home;
    log->target = target;
    return ordered_json::object();
  };
  jobs.open_skill_with_agent = [log](skills::SkillIndexState, fs::path, InstallerLock, agents::AgentId, std::string,
                                     bool, bool) -> JobResult {
    log->add("open");
    return ordered_json(nullptr);
  };
  jobs.create_local_skill = [log](skills::SkillIndexState, fs::path, InstallerLock, skills::InstallTarget, std::string,
                                  std::string, std::string) -> JobResult {
    log->add("create");
    return ordered_json::object();
  };
  jobs.read_local_skill = [log](skills::SkillIndexState, fs::path, std::string skill_path) -> JobResult {
    log->add("read");
    // The body's own failure text passes through unchanged.
    if (skill_path == "/missing/SKILL.md") return fail("Skill was not found by the local scanner");
    if (skill_path == "/bytes/SKILL.md") return fail("failed to read SKILL.md: \xC3\xA9 \"quoted\"\n(os error 2)");
    return ordered_json(std::string("not UTF-8 \xFF"));
  };
  jobs.update_local_skill = [log](skills::SkillIndexState, fs::path, InstallerLock lock, std::string,
                                  std::string content) -> JobResult {
    log->add("update");
    if (content == "die holding the lock") {
      auto guard = lock->take(server::local_operation_lock_unavailable);
      throw std::runtime_error("disk vanished");
    }
    if (content == "die") throw 42;
    auto guard = lock->take(server::local_operation_lock_unavailable);
    if (!guard) return fail(std::move(guard.error()));
    return ordered_json::object();
  };
  jobs.trash_local_skill = [log](skills::SkillIndexState, fs::path, InstallerLock lock, std::string) -> JobResult {
    log->add("trash");
    auto guard = lock->take(server::local_operation_lock_unavailable);
    if (!guard) return fail(std::move(guard.error()));
    return ordered_json::object();
  };
  jobs.trash_local_skills = [log](skills::SkillIndexState, fs::path, InstallerLock,
                                  std::vector<std::string>) -> JobResult {
    log->add("trash many");
    return ordered_json::object();
  };
  jobs.open_local_folder = [log](skills::SkillIndexState, fs::path, std::string) -> JobResult {
    log->add("open folder");
    return ordered_json(nullptr);
  };
  return jobs;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override { build(recording_jobs(log)); }

  void build(LocalJobs jobs, std::vector<CommandSpec> extra = {}, bool register_state = true) {
    router.reset();
    states = std::make_shared<StateRegistry>();
    if (register_state) {
      ASSERT_TRUE(states->manage(server_state));
      ASSERT_TRUE(states->manage(std::make_shared<desktop_auth::DesktopAuthState>()));
      ASSERT_TRUE(states->manage(
          std::make_shared<skills::SkillIndexState>([](const fs::path&) { return skills::SkillScanResult{}; })));
      // A build without update settings: updates are off.
      auto update = desktop_update::DesktopUpdateState::initialize_with(update_dir.path / "updates-v2",
                                                                        desktop_update::WebProtocolRoot(),
                                                                        base::RuntimeVersionState(), std::nullopt);
      ASSERT_TRUE(update) << update.error();
      ASSERT_TRUE(states->manage(std::move(*update)));
    }
    AppServices app;
    app.runtime = &runtime;
    app.opener = &opener;
    app.home_folder = [this]() { return home; };
    auto table = command_table(std::move(jobs));
    for (auto& spec : extra) table.push_back(std::move(spec));
    router = std::make_unique<Router>(std::move(app), states, std::move(table));
  }

  Answer call(std::string_view name, std::string_view args = "{}") {
    auto shared = std::make_shared<Answer>();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> done;
    auto future = done.get_future();
    auto promise = std::make_shared<std::promise<void>>(std::move(done));
    router->dispatch(name, args, [shared, returned, promise](CommandAnswer answer) {
      shared->answer = std::move(answer);
      shared->before_return = !returned->load();
      shared->thread = std::this_thread::get_id();
      if (++shared->count == 1) promise->set_value();
    });
    returned->store(true);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    return *shared;
  }

  std::string error_of(std::string_view name, std::string_view args = "{}") {
    Answer a = call(name, args);
    EXPECT_FALSE(a.answer.has_value()) << name << " " << args << " answered " << a.answer.value_or("");
    return a.answer ? std::string() : a.answer.error();
  }

  json value_of(std::string_view name, std::string_view args = "{}") {
    Answer a = call(name, args);
    EXPECT_TRUE(a.answer.has_value()) << name << " " << args << " failed: " << (a.answer ? "" : a.answer.error());
    return a.answer ? json::parse(*a.answer) : json();
  }

  test_support::TempDir update_dir;
  base::Runtime runtime{4, 4};
  platform::RecordingOpener opener;
  std::shared_ptr<server::ServerState> server_state = test_support::make_server_state();
  std::shared_ptr<StateRegistry> states;
  std::optional<fs::path> home = fs::path("/home/tester");
  std::shared_ptr<JobLog> log = std::make_shared<JobLog>();
  std::unique_ptr<Router> router;
};

TEST_F(RouterTest, TableHasTheFortyFourCommandsAndOnlyFiveRunOnTheCallingThread) {
  std::set<std::string_view> names(kCommandNames.begin(), kCommandNames.end());
  EXPECT_EQ(names.size(), 44u);
  EXPECT_EQ(command_table().size(), 44u);
  std::set<std::string_view> sync(kSyncCommandNames.begin(), kSyncCommandNames.end());
  for (std::string_view name : kCommandNames) {
    // Empty arguments: every command answers (a result, a decoding error or
    // its own error), never "not found" and never left waiting.
    Answer a = call(name);
    EXPECT_EQ(a.count, 1) << name;
    if (!a.answer) {
      EXPECT_NE(a.answer.error(), unknown_command_text(name)) << name;
    }
    if (sync.contains(name)) {
      EXPECT_TRUE(a.before_return) << name << " must be answered before dispatch returns";
      EXPECT_EQ(a.thread, std::this_thread::get_id()) << name;
    } else {
      EXPECT_NE(a.thread, std::this_thread::get_id()) << name << " must run as a task";
    }
  }
}

TEST_F(RouterTest, UnknownAndNearMissNamesAreRefused) {
  for (std::string_view name : {"scan_skill", "scan_skillss", "Scan_skills", "scan_Skills", "", "scan_skills ", "sync",
                                "desktop_update_statu", "open_url", "plan_skill_open_with_agentt"}) {
    bool handled = true;
    std::optional<CommandAnswer> got;
    handled = router->dispatch(name, "{}", [&](CommandAnswer a) { got = std::move(a); });
    EXPECT_FALSE(handled) << name;
    ASSERT_TRUE(got.has_value()) << name << " left unanswered";
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error(), "command " + std::string(name) + " not found");
  }
  EXPECT_TRUE(log->all().empty());
}

TEST_F(RouterTest, ArgumentsAreDecodedByExactKeyBeforeTheBodyRuns) {
  struct Case {
    std::string_view command;
    std::string_view args;
    std::string_view error;  // empty: decoding passes
  };
  const std::string unavailable = "is not available in this build";
  const Case cases[] = {
      {"scan_skills", "{}", "invalid args `force` for command `scan_skills`: missing required key"},
      {"scan_skills", R"({"force":"false"})", "invalid args `force` for command `scan_skills`: expected a boolean"},
      {"scan_skills", R"({"Force":true})", "invalid args `force` for command `scan_skills`: missing required key"},
      {"scan_skills", R"({"force":null})", "invalid args `force` for command `scan_skills`: expected a boolean"},
      {"scan_skills", R"({"force":false,"unknown":[1,2]})", ""},
      {"scan_skills", "[]", "invalid args for command `scan_skills`: expected a JSON object of arguments"},
      {"scan_skills", "{not json", "invalid args for command `scan_skills`: expected a JSON object of arguments"},
      {"plan_skill_open_with_agent", R"({"agent":"Claude","skillPath":"/a/SKILL.md"})",
       "invalid args `agent` for command `plan_skill_open_with_agent`: unknown variant `Claude`, expected one of "
       "`codex`, `cursor`, `claude`, `workbuddy`"},
      {"plan_skill_open_with_agent", R"({"agent":"claude"})",
       "invalid args `skillPath` for command `plan_skill_open_with_agent`: missing required key"},
      {"create_local_skill", R"({"target":"Agents","name":"n","description":"d","instructions":"i"})",
       "invalid args `target` for command `create_local_skill`: unknown variant `Agents`, expected one of "
       "`agents`, `claude`, `codebuddy`, `workbuddy`"},
      {"trash_local_skills", R"({"skillPaths":["/a/SKILL.md",1]})",
       "invalid args `skillPaths` for command `trash_local_skills`: expected an array of strings"},
      {"trash_local_skills", R"({"skillPaths":"/a/SKILL.md"})",
       "invalid args `skillPaths` for command `trash_local_skills`: expected an array of strings"},
      {"open_skill_with_agent", R"({"agent":"codex","skillPath":"/a/SKILL.md","install":true})",
       "invalid args `overwrite` for command `open_skill_with_agent`: missing required key"},
      {"open_agent_install_page", R"({"agent":7})",
       "invalid args `agent` for command `open_agent_install_page`: invalid type: number, expected variant "
       "identifier"},
      // Optional arguments may be missing or null; page numbers must be
      // unsigned 64-bit integers.
      {"list_market_skills", R"({"query":"","authToken":"t"})", ""},
      {"list_market_skills", R"({"query":"","category":null,"page":null,"pageSize":null,"authToken":"t"})", ""},
      {"list_market_skills", R"({"query":"","page":18446744073709551615,"authToken":"t"})", ""},
      {"list_market_skills", R"({"query":"","page":-1,"authToken":"t"})",
       "invalid args `page` for command `list_market_skills`: expected an unsigned integer"},
      {"list_market_skills", R"({"query":"","page":1.5,"authToken":"t"})",
       "invalid args `page` for command `list_market_skills`: expected an unsigned integer"},
      {"list_market_skills", R"({"query":"","page":18446744073709551616,"authToken":"t"})",
       "invalid args `page` for command `list_market_skills`: expected an unsigned integer"},
      {"list_market_skills", R"({"query":"","pageSize":"24","authToken":"t"})",
       "invalid args `pageSize` for command `list_market_skills`: expected an unsigned integer"},
      {"list_market_skills", R"({"query":"","category":3,"authToken":"t"})",
       "invalid args `category` for command `list_market_skills`: expected a string"},
      {"list_market_skills", R"({"query":""})",
       "invalid args `authToken` for command `list_market_skills`: missing required key"},
      {"download_cloud_skill", R"({"skillKey":"k","target":"claude","authToken":"t"})", ""},
      {"download_cloud_skill", R"({"skillKey":"k","target":"Claude","authToken":"t"})",
       "invalid args `target` for command `download_cloud_skill`: unknown variant `Claude`, expected one of "
       "`agents`, `claude`, `codebuddy`, `workbuddy`"},
      {"report_web_renderer_ready", "{}",
       "invalid args `releaseId` for command `report_web_renderer_ready`: missing required key"},
  };
  for (const Case& c : cases) {
    Answer a = call(c.command, c.args);
    std::string error = a.answer ? std::string() : a.answer.error();
    if (c.error.empty()) {
      // Decoding passed: the call reached its body.
      EXPECT_TRUE(error.find("invalid args") == std::string::npos) << c.command << " " << c.args << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.command << " " << c.args;
    }
  }
  // scan_skills with `force` false and an unknown key reached its job.
  EXPECT_EQ(log->all(), std::vector<std::string>{"scan"});
  EXPECT_EQ(log->force, false);
  // Decoded in full, the search reaches the cloud client (no service listens
  // at the test state's origin).
  EXPECT_EQ(error_of("list_market_skills", R"({"query":"","authToken":"t"})"), "server is unavailable");
}

// Every command's page keys, in declaration order, with a value of the
// declared type. Giving the first k keys must fail on key k+1 (so the names,
// the order and the accepted types are those of the table); giving all of
// them must pass decoding. Optional keys are covered above.
TEST_F(RouterTest, EveryCommandDecodesItsKeysInTableOrder) {
  const json text = "x", flag = true, agent = "claude", target = "agents", list = json::array({"/a/SKILL.md"});
  const std::vector<std::pair<std::string_view, std::vector<std::pair<std::string, json>>>> table = {
      {"scan_skills", {{"force", flag}}},
      {"detect_agents", {}},
      {"plan_skill_open_with_agent", {{"agent", agent}, {"skillPath", text}}},
      {"open_skill_with_agent", {{"agent", agent}, {"skillPath", text}, {"install", flag}, {"overwrite", flag}}},
      {"open_agent_install_page", {{"agent", agent}}},
      {"create_local_skill", {{"target", target}, {"name", text}, {"description", text}, {"instructions", text}}},
      {"read_local_skill", {{"skillPath", text}}},
      {"update_local_skill", {{"skillPath", text}, {"content", text}}},
      {"trash_local_skill", {{"skillPath", text}}},
      {"trash_local_skills", {{"skillPaths", list}}},
      {"open_local_folder", {{"folderPath", text}}},
      {"server_status", {}},
      {"list_catalog", {}},
      {"current_user", {{"authToken", text}}},
      {"list_market_skills", {{"query", text}, {"authToken", text}}},
      {"install_market_skill", {{"namespace", text}, {"slug", text}, {"target", target}, {"authToken", text}}},
      {"list_synced_skills", {{"authToken", text}}},
      {"install_catalog_skill", {{"slug", text}, {"target", target}}},
      {"set_skill_sync", {{"skillPath", text}, {"enabled", flag}, {"authToken", text}}},
      {"sync_now", {{"authToken", text}}},
      {"upload_local_skills", {{"skillPaths", list}, {"authToken", text}}},
      {"download_cloud_skills", {{"target", target}, {"authToken", text}}},
      {"download_cloud_skill", {{"skillKey", text}, {"target", target}, {"authToken", text}}},
      {"list_teams", {{"authToken", text}}},
      {"create_team", {{"name", text}, {"authToken", text}}},
      {"update_team_name", {{"teamId", text}, {"name", text}, {"authToken", text}}},
      {"list_team_members", {{"teamId", text}, {"authToken", text}}},
      {"invite_team_member", {{"teamId", text}, {"email", text}, {"authToken", text}}},
      {"accept_team_invite", {{"code", text}, {"authToken", text}}},
      {"remove_team_member", {{"teamId", text}, {"memberId", text}, {"authToken", text}}},
      {"transfer_team", {{"teamId", text}, {"userId", text}, {"authToken", text}}},
      {"leave_team", {{"teamId", text}, {"authToken", text}}},
      {"delete_team", {{"teamId", text}, {"authToken", text}}},
      {"list_team_skills", {{"teamId", text}, {"authToken", text}}},
      {"publish_team_skill", {{"teamId", text}, {"skillPath", text}, {"authToken", text}}},
      {"install_team_skill", {{"teamId", text}, {"skillKey", text}, {"target", target}, {"authToken", text}}},
      {"delete_team_skill", {{"teamId", text}, {"skillKey", text}, {"authToken", text}}},
      {"start_desktop_auth_runtime", {{"frontendApiUrl", text}}},
      {"start_desktop_browser_sign_in", {{"authenticationUrl", text}}},
      {"take_desktop_auth_ticket", {}},
      {"desktop_update_status", {}},
      {"check_desktop_updates", {}},
      {"install_shell_update", {}},
      {"report_web_renderer_ready", {{"releaseId", text}}},
  };
  ASSERT_EQ(table.size(), kCommandNames.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& [command, keys] = table[i];
    EXPECT_EQ(command, kCommandNames[i]);
    json args = json::object();
    for (const auto& [key, value] : keys) {
      EXPECT_EQ(error_of(command, args.dump()),
                "invalid args `" + key + "` for command `" + std::string(command) + "`: missing required key");
      args[key] = value;
    }
    Answer all = call(command, args.dump());
    std::string error = all.answer ? std::string() : all.answer.error();
    EXPECT_EQ(error.find("invalid args"), std::string::npos) << command << ": " << error;
  }
}

TEST_F(RouterTest, BodyOutcomesPassThroughUnchanged) {
  EXPECT_EQ(value_of("scan_skills", R"({"force":true})"), json::parse(R"({"skills":[],"roots":[],"issues":[]})"));
  EXPECT_EQ(log->force, true);
  EXPECT_EQ(log->home, fs::path("/home/tester"));
  EXPECT_EQ(error_of("read_local_skill", R"({"skillPath":"/missing/SKILL.md"})"),
            "Skill was not found by the local scanner");
  EXPECT_EQ(error_of("read_local_skill", R"({"skillPath":"/bytes/SKILL.md"})"),
            "failed to read SKILL.md: \xC3\xA9 \"quoted\"\n(os error 2)");
  // A record that cannot be written as JSON answers the serialiser's error.
  EXPECT_TRUE(error_of("read_local_skill", R"({"skillPath":"/other/SKILL.md"})")
                  .starts_with("failed to serialize the result of command read_local_skill: "));
  EXPECT_TRUE(value_of("open_local_folder", R"({"folderPath":"/x"})").is_null());
  EXPECT_TRUE(value_of("open_skill_with_agent",
                       R"({"agent":"workbuddy","skillPath":"/a/SKILL.md","install":false,"overwrite":false})")
                  .is_null());
}

TEST_F(RouterTest, WithoutAHomeFolderLocalCommandsFailButDetectionAnswers) {
  home.reset();
  EXPECT_EQ(error_of("scan_skills", R"({"force":false})"), "unknown path");
  EXPECT_EQ(error_of("read_local_skill", R"({"skillPath":"/a/SKILL.md"})"), "unknown path");
  EXPECT_EQ(error_of("trash_local_skills", R"({"skillPaths":[]})"), "unknown path");
  EXPECT_EQ(value_of("detect_agents"), json::array());
  EXPECT_EQ(log->all(), std::vector<std::string>{"detect"});
}

TEST_F(RouterTest, WorkBuddyIsRefusedBeforeAnyPlanJobStarts) {
  EXPECT_EQ(error_of("plan_skill_open_with_agent", R"({"agent":"workbuddy","skillPath":"/a/SKILL.md"})"),
            "Selected Agent does not support local Skill installation");
  EXPECT_TRUE(log->all().empty());
  value_of("plan_skill_open_with_agent", R"({"agent":"claude","skillPath":"/a/SKILL.md"})");
  EXPECT_EQ(log->target, skills::InstallTarget::claude);
  value_of("plan_skill_open_with_agent", R"({"agent":"cursor","skillPath":"/a/SKILL.md"})");
  EXPECT_EQ(log->target, skills::InstallTarget::agents);
}

TEST_F(RouterTest, AJobThatDiesAnswersItsPrefixAndPoisonsTheInstallerLock) {
  EXPECT_EQ(error_of("update_local_skill", R"({"skillPath":"/a/SKILL.md","content":"die"})"),
            "local Skill editor stopped unexpectedly: the job failed");
  // The lock was not held: the next change works.
  value_of("trash_local_skill", R"({"skillPath":"/a/SKILL.md"})");

  EXPECT_EQ(error_of("update_local_skill", R"({"skillPath":"/a/SKILL.md","content":"die holding the lock"})"),
            "local Skill editor stopped unexpectedly: the job failed: disk vanished");
  EXPECT_TRUE(server_state->installer_lock->is_poisoned());
  // The application keeps serving; the next user of the lock reports it.
  EXPECT_EQ(error_of("trash_local_skill", R"({"skillPath":"/a/SKILL.md"})"),
            "local Skill operation lock is unavailable");
  EXPECT_EQ(value_of("detect_agents"), json::array());
}

TEST_F(RouterTest, EveryWrapperNamesItsJobWhenTheJobDies) {
  auto boom = [](auto&&...) -> JobResult { throw std::runtime_error("boom"); };
  LocalJobs dying;
  dying.scan_skills = boom;
  dying.detect_agents = boom;
  dying.plan_skill_open_with_agent = boom;
  dying.open_skill_with_agent = boom;
  dying.create_local_skill = boom;
  dying.read_local_skill = boom;
  dying.update_local_skill = boom;
  dying.trash_local_skill = boom;
  dying.trash_local_skills = boom;
  dying.open_local_folder = boom;
  build(std::move(dying));
  struct Case {
    std::string_view command, args, prefix;
  };
  const Case table[] = {
      {"scan_skills", R"({"force":false})", "Skill scanner stopped unexpectedly: "},
      {"detect_agents", "{}", "Agent detection stopped unexpectedly: "},
      {"plan_skill_open_with_agent", R"({"agent":"codex","skillPath":"/a/SKILL.md"})",
       "Agent install planner stopped unexpectedly: "},
      {"open_skill_with_agent", R"({"agent":"codex","skillPath":"/a/SKILL.md","install":true,"overwrite":false})",
       "Agent launcher stopped unexpectedly: "},
      {"create_local_skill", R"({"target":"agents","name":"n","description":"d","instructions":"i"})",
       "local Skill creator stopped unexpectedly: "},
      {"read_local_skill", R"({"skillPath":"/a/SKILL.md"})", "local Skill reader stopped unexpectedly: "},
      {"update_local_skill", R"({"skillPath":"/a/SKILL.md","content":"c"})",
       "local Skill editor stopped unexpectedly: "},
      {"trash_local_skill", R"({"skillPath":"/a/SKILL.md"})", "local Skill trash operation stopped unexpectedly: "},
      {"trash_local_skills", R"({"skillPaths":["/a/SKILL.md"]})", "local Skill trash operation stopped unexpectedly: "},
      {"open_local_folder", R"({"folderPath":"/a"})", "local Skill folder opener stopped unexpectedly: "},
  };
  for (const Case& c : table) {
    EXPECT_EQ(error_of(c.command, c.args), std::string(c.prefix) + "the job failed: boom") << c.command;
  }
}

TEST_F(RouterTest, ThrowingAndSilentBodiesStillAnswerOnce) {
  std::vector<CommandSpec> extra;
  extra.push_back(
      {"throws_now", Runs::sync, [](const CommandContext&, Reply&) { throw std::runtime_error("exploded"); }});
  extra.push_back({"throws_in_task", Runs::task, [](const CommandContext&, Reply&) { throw 1; }});
  extra.push_back(
      {"drops_reply", Runs::task, [](const CommandContext&, Reply& reply) { Reply gone = std::move(reply); }});
  extra.push_back({"answers_twice", Runs::sync, [](const CommandContext&, Reply& reply) {
                     reply.null();
                     reply.error("second answer");
                   }});
  build(recording_jobs(log), std::move(extra));
  EXPECT_EQ(error_of("throws_now"), "command throws_now failed unexpectedly: exploded");
  EXPECT_EQ(error_of("throws_in_task"), "command throws_in_task failed unexpectedly");
  EXPECT_EQ(error_of("drops_reply"), "command drops_reply was not answered");
  Answer twice = call("answers_twice");
  EXPECT_EQ(twice.count, 1);
  EXPECT_EQ(twice.answer, CommandAnswer("null"));
}

TEST_F(RouterTest, MissingManagedStateIsTheBridgesStateError) {
  build(recording_jobs(log), {}, /*register_state=*/false);
  EXPECT_EQ(error_of("create_local_skill", R"({"target":"agents","name":"n","description":"d","instructions":"i"})"),
            "state `ServerState` is not managed; command `create_local_skill` cannot run");
  EXPECT_EQ(error_of("scan_skills", R"({"force":false})"),
            "state `SkillIndexState` is not managed; command `scan_skills` cannot run");
  // The injected state is decoded before the page's keys.
  EXPECT_EQ(error_of("start_desktop_browser_sign_in"),
            "state `DesktopAuthState` is not managed; command `start_desktop_browser_sign_in` cannot run");
  EXPECT_EQ(error_of("list_teams"), "state `ServerState` is not managed; command `list_teams` cannot run");
  EXPECT_EQ(error_of("desktop_update_status"),
            "state `DesktopUpdateState` is not managed; command `desktop_update_status` cannot run");
  EXPECT_TRUE(log->all().empty());
}

TEST_F(RouterTest, SynchronousShellCommands) {
  EXPECT_EQ(error_of("open_agent_install_page", R"({"agent":"codex"})"),
            "Agent is not eligible for installation recommendations");
  Answer opened = call("open_agent_install_page", R"({"agent":"workbuddy"})");
  EXPECT_TRUE(opened.before_return);
  EXPECT_EQ(opened.answer, CommandAnswer("null"));
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://www.workbuddy.ai/"});
  opener.fail_with("No such file or directory (os error 2)");
  EXPECT_EQ(error_of("open_agent_install_page", R"({"agent":"workbuddy"})"),
            "failed to open Agent installation page: No such file or directory (os error 2)");

  Answer status = call("desktop_update_status");
  EXPECT_TRUE(status.before_return);
  ASSERT_TRUE(status.answer);
  // Keys in the record's order; the absent optional ones are left out.
  EXPECT_EQ(*status.answer,
            R"({"state":"idle","decision":"none","enabled":false,"shellVersion":"0.2.3","webSequence":1,)"
            R"("channel":"stable"})");
  EXPECT_EQ(error_of("take_desktop_auth_ticket"), "Desktop authentication runtime is not ready");
}

TEST(RouterShutdownTest, AStoppedRuntimeStillAnswersEveryCall) {
  auto runtime = std::make_unique<base::Runtime>(1, 1);
  AppServices app;
  app.runtime = runtime.get();
  Router router(std::move(app), std::make_shared<StateRegistry>(), command_table());
  runtime->shutdown();
  // Work posted to a stopped pool never runs; its reply answers when the
  // pool drops it.
  auto got = std::make_shared<std::optional<CommandAnswer>>();
  router.dispatch("detect_agents", "{}", [got](CommandAnswer a) { *got = std::move(a); });
  runtime.reset();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, CommandAnswer(fail("command detect_agents was not answered")));
}

// The production table with the real skill library behind a temporary HOME.
TEST(RouterProductionTest, ScanSkillsFindsTheSkillOfTheHomeFolder) {
  test_support::TempDir temp("router-home");
  const fs::path& home = temp.path;
  test_support::write_file(home / ".agents/skills/demo/SKILL.md",
                           "---\nname: demo\ndescription: A demo skill\n---\nBody\n");

  base::MapEnvironment env({{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}});
  base::ScopedEnvironment scoped(env);
  base::Runtime runtime(2, 2);
  auto states = std::make_shared<StateRegistry>();
  auto server = test_support::make_server_state();
  ASSERT_TRUE(states->manage(server));
  ASSERT_TRUE(states->manage(
      std::make_shared<skills::SkillIndexState>([](const fs::path& h) { return skills::scan_home(h); })));
  AppServices app;
  app.runtime = &runtime;
  Router router(std::move(app), states, command_table());
  auto call = [&](std::string_view name, std::string args) {
    std::promise<CommandAnswer> promise;
    auto future = promise.get_future();
    router.dispatch(name, args, [p = std::move(promise)](CommandAnswer a) mutable { p.set_value(std::move(a)); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    return future.get();
  };

  CommandAnswer answer = call("scan_skills", R"({"force":true})");
  ASSERT_TRUE(answer) << answer.error();
  json result = json::parse(*answer);
  ASSERT_EQ(result["skills"].size(), 1u) << result.dump();
  EXPECT_EQ(result["skills"][0]["name"], "demo");
  const std::string skill_path = (home / ".agents/skills/demo/SKILL.md").string();
  EXPECT_EQ(result["skills"][0]["path"], skill_path);

  // The wrappers hand the jobs the managed installer lock itself: once a
  // failed holder has poisoned it, the real edit job refuses and leaves the
  // skill as it was.
  server->installer_lock->poison_for_test();
  json edit = {{"skillPath", skill_path}, {"content", "---\nname: demo\ndescription: Changed\n---\nNew\n"}};
  EXPECT_EQ(call("update_local_skill", edit.dump()), CommandAnswer(fail("local Skill operation lock is unavailable")));
  EXPECT_EQ(test_support::read_file(skill_path), "---\nname: demo\ndescription: A demo skill\n---\nBody\n");
}

}  // namespace
}  // namespace norvelta::app
