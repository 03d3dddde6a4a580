// The skill sync against the cloud stand-in over real sockets: full sync
// runs, uploads and downloads. The stand-in is shared with tests running in
// parallel, so these tests sign in as a user no other suite syncs for, use
// skill keys of their own, start each run from the feed position the
// account has reached, and pick their requests out of the log by their own
// session token.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/error.h"
#include "base/file_system.h"
#include "skills/installer_lock.h"
#include "skills/package.h"
#include "skills/scanner.h"
#include "skills/skill_index.h"
#include "support/devstack.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/injecting_fs.h"
#include "support/server_state.h"
#include "support/temp_dir.h"
#include "sync/sync_install.h"
#include "sync/sync_run.h"

namespace norvelta::sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::http_request;
using Files = std::map<std::string, std::string>;

const std::string kUser = "user_2teammateNoDisplay0001";

template <class R>
std::string err(const R& result) {
  return result ? std::string() : result.error().text();
}

std::string random_word() {
  static std::mt19937_64 random{std::random_device{}()};
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>('a' + random() % 26);
  return out;
}

Files skill_files(const std::string& key, const std::string& body) {
  return {{"SKILL.md", "---\nname: " + key + "\ndescription: synced " + key + "\n---\n" + body + "\n"},
          {"notes/extra.txt", body}};
}

std::optional<Files> read_tree(const fs::path& folder) {
  if (!fs::exists(folder)) return std::nullopt;
  Files files;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) files[fs::relative(e.path(), folder).generic_string()] = test_support::read_file(e.path());
  return files;
}

class SyncStack : public ::testing::Test {
 protected:
  SyncStack()
      : cloud(test_support::devstack_info().at("cloud")),
        token(test_support::devstack_session_token(kUser)),
        state(test_support::make_server_state(cloud)),
        index([](const fs::path& h) { return skills::scan_home(h); }) {
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CODEBUDDY_CONFIG_DIR");
    env.set("HOSTNAME", "  sync-test-host\t");
    app = home.path / ".local" / "share" / "app";
  }

  // Uploads `files` as the synced skill `key` of the test's user.
  void upload(const std::string& key, const Files& files,
              skills::InstallTarget target = skills::InstallTarget::agents) {
    std::vector<skills::DecodedFile> decoded;
    for (const auto& [path, bytes] : files) decoded.push_back({path, bytes});
    skills::sort_package_files(decoded);
    server::UploadSkill body{key, "synced " + key, target, skills::encode_package_files(decoded),
                             skills::package_hash(decoded)};
    ASSERT_TRUE(state->api.upload_skill(token, key, body));
  }

  std::string feed_end() {
    auto answer = http_request(cloud, "GET", "/__control/state");
    auto accounts = json::parse(answer.body).at("accounts");
    return accounts.contains(kUser) ? accounts.at(kUser).at("cursor").get<std::string>() : "0";
  }

  // A device that has seen the whole feed so far.
  void start_at_feed_end() {
    LocalSyncState local;
    local.device_key = "device-" + random_word();
    local.cursor = feed_end();
    ASSERT_TRUE(save_sync_state(base::real_fs(), app, local));
  }

  void inject(json rule) {
    auto answer = http_request(cloud, "POST", "/__control/failures", rule.dump());
    ASSERT_EQ(answer.status, 201) << answer.body;
  }

  // This test's requests (by its session token), as "METHOD path?query".
  std::vector<json> my_requests() {
    std::vector<json> mine;
    for (const auto& r : json::parse(http_request(cloud, "GET", "/__control/requests").body)) {
      if (r.at("headers").value("authorization", "") == "Bearer " + token) mine.push_back(r);
    }
    return mine;
  }

  Result<SyncNowResult> run() { return sync_now_with_token(*state, base::real_fs(), home.path, app, token, env); }
  LocalSyncState saved() { return load_sync_state(base::real_fs(), app).value(); }
  fs::path agents(const std::string& key) { return home.path / ".agents" / "skills" / key; }

  std::string cloud;
  std::string token;
  std::shared_ptr<server::ServerState> state;
  skills::SkillIndexState index;
  test_support::TempHome home;
  fs::path app;
  base::MapEnvironment env;
};

TEST_F(SyncStack, NothingChangedRegistersAndReadsOneEmptyPage) {
  start_at_feed_end();
  LocalSyncState before = saved();
  auto bytes_before = test_support::read_file(app / "sync-state.json");
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(base::json::write(*result), "{\"deviceKey\":\"" + before.device_key + "\",\"previousCursor\":\"" +
                                            before.cursor + "\",\"nextCursor\":\"" + before.cursor +
                                            "\",\"changes\":0,\"downloaded\":0,\"unchanged\":0,\"skipped\":0}");
  auto requests = my_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].at("method"), "POST");
  EXPECT_EQ(requests[0].at("path"), "/api/v1/devices");
  EXPECT_EQ(requests[0].at("body"),
            "{\"deviceKey\":\"" + before.device_key + "\",\"name\":\"sync-test-host\",\"platform\":\"linux\"}");
  EXPECT_EQ(requests[1].at("path"), "/api/v1/sync/changes");
  EXPECT_EQ(requests[1].at("query"), "cursor=" + before.cursor);
  EXPECT_EQ(test_support::read_file(app / "sync-state.json"), bytes_before);
}

TEST_F(SyncStack, NewDeviceStartsAtCursorZero) {
  // The account's feed holds what other tests synced; an empty first page
  // keeps this run to the device's own start.
  inject({{"method", "GET"},
          {"path", "/api/v1/sync/changes"},
          {"kind", "status"},
          {"status", 200},
          {"times", 1},
          {"body", {{"changes", json::array()}, {"nextCursor", "0"}}}});
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->previous_cursor, "0");
  EXPECT_EQ(result->device_key.rfind("device-", 0), 0u);
  EXPECT_EQ(saved().device_key, result->device_key);
  auto requests = my_requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1].at("query"), "cursor=0");
}

TEST_F(SyncStack, ThreeRevisionsOfOneKeyInstallOnceThenStayUnchanged) {
  start_at_feed_end();
  std::string key = "rev-" + random_word();
  for (const char* body : {"one", "two", "three"}) upload(key, skill_files(key, body));
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->changes, 3u);
  EXPECT_EQ(result->downloaded, 1u);
  EXPECT_EQ(read_tree(agents(key)), skill_files(key, "three"));
  EXPECT_EQ(saved().managed.at(key).revision, 3u);
  EXPECT_EQ(saved().cursor, result->next_cursor);
  auto again = run();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->changes, 0u);
  EXPECT_EQ(again->previous_cursor, result->next_cursor);
}

TEST_F(SyncStack, PausedSkillIsSkippedAndKeepsItsLocalCopy) {
  start_at_feed_end();
  std::string key = "paused-" + random_word();
  upload(key, skill_files(key, "kept"));
  ASSERT_TRUE(run());
  auto managed = saved().managed.at(key);
  ASSERT_TRUE(set_policy(state->api, key, token, false));
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->skipped, 1u);
  EXPECT_EQ(result->downloaded + result->unchanged, 0u);
  EXPECT_EQ(read_tree(agents(key)), skill_files(key, "kept"));
  EXPECT_EQ(saved().managed.at(key), managed);
}

TEST_F(SyncStack, UnknownKeyAndOlderSummaryStopTheRunWithoutMovingTheCursor) {
  start_at_feed_end();
  std::string key = "older-" + random_word();
  upload(key, skill_files(key, "v1"));
  std::string cursor = saved().cursor;
  std::string next = std::to_string(std::stoull(feed_end()) + 1);
  std::string ghost = "ghost-" + random_word();
  struct Case {
    std::string key;
    std::uint64_t revision;
    std::string error;
  } cases[] = {
      {ghost, 1, "server change references unknown Skill: " + ghost},
      {key, 9, "server summary is older than its change for Skill: " + key},
  };
  for (const auto& c : cases) {
    inject({{"method", "GET"},
            {"path", "/api/v1/sync/changes"},
            {"kind", "status"},
            {"status", 200},
            {"times", 1},
            {"body",
             {{"changes", {{{"cursor", next}, {"skillKey", c.key}, {"type", "UPSERT"}, {"revision", c.revision}}}},
              {"nextCursor", next}}}});
    EXPECT_EQ(err(run()), c.error);
    EXPECT_EQ(saved().cursor, cursor);
  }
}

TEST_F(SyncStack, FailureOnTheThirdKeyKeepsTheFirstTwoManagedButNotTheCursor) {
  start_at_feed_end();
  std::string stem = random_word();
  std::vector<std::string> keys = {"a-" + stem, "b-" + stem, "c-" + stem};
  for (const auto& key : keys) upload(key, skill_files(key, key));
  std::string cursor = saved().cursor;
  inject({{"method", "GET"},
          {"path", "/api/v1/sync/skills/" + keys[2] + "/download"},
          {"kind", "status"},
          {"status", 503},
          {"times", 1}});
  auto failed = run();
  EXPECT_EQ(err(failed).rfind("norvelta_http_error:503", 0), 0u) << err(failed);
  LocalSyncState after = saved();
  EXPECT_EQ(after.cursor, cursor);
  EXPECT_TRUE(after.managed.contains(keys[0]) && after.managed.contains(keys[1]));
  EXPECT_FALSE(after.managed.contains(keys[2]));
  auto rerun = run();
  ASSERT_TRUE(rerun) << rerun.error();
  EXPECT_EQ(rerun->unchanged, 2u);
  EXPECT_EQ(rerun->downloaded, 1u);
  for (const auto& key : keys) EXPECT_EQ(read_tree(agents(key)), skill_files(key, key));
}

// The next page is asked for while the last skills of a page install; what
// it brings is applied only after the page before it is saved, and a
// failure in it keeps that page's cursor.
TEST_F(SyncStack, AFailureOnTheNextPageKeepsTheCursorOfTheOneBefore) {
  start_at_feed_end();
  std::string start = saved().cursor;
  std::string stem = random_word();
  std::vector<std::string> keys;
  for (int i = 0; i < 60; ++i) keys.push_back("k" + std::to_string(100 + i) + "-" + stem);
  for (const auto& key : keys) upload(key, skill_files(key, key));
  inject({{"method", "GET"},
          {"path", "/api/v1/sync/skills/" + keys[55] + "/download"},
          {"kind", "status"},
          {"status", 503},
          {"times", 1}});
  auto failed = run();
  EXPECT_EQ(err(failed).rfind("norvelta_http_error:503", 0), 0u) << err(failed);
  LocalSyncState after = saved();
  EXPECT_EQ(std::stoull(after.cursor), std::stoull(start) + 50);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(after.managed.contains(keys[i]), i < 55) << keys[i];
  auto rerun = run();
  ASSERT_TRUE(rerun) << rerun.error();
  EXPECT_EQ(rerun->changes, 10u);
  EXPECT_EQ(rerun->unchanged, 5u);
  EXPECT_EQ(rerun->downloaded, 5u);
  for (const auto& key : keys) EXPECT_EQ(read_tree(agents(key)), skill_files(key, key)) << key;
}

// A disk with room for one skill's old and new copies but not for a whole
// group's: the group fails for lack of space, and the rest of the page is
// applied one skill at a time. A skill that finds no room on its own ends
// the run with its error, after the skills before it.
TEST_F(SyncStack, AGroupOutOfSpaceGoesOnOneSkillAtATime) {
  start_at_feed_end();
  std::string stem = random_word();
  std::vector<std::string> keys = {"a-" + stem, "b-" + stem, "c-" + stem};
  for (const auto& key : keys) upload(key, skill_files(key, key));
  std::string cursor = saved().cursor;
  std::string full_for;  // a skill that never finds room
  test_support::InjectingFs small_disk;
  small_disk.real_flush = false;
  small_disk.hook = [&](const std::string& op, const std::string& name) {
    if (op != "make_dir" || !name.ends_with(".sync-staging")) return 0;
    if (!full_for.empty() && name.find(full_for) != std::string::npos) return ENOSPC;
    for (const auto& e : fs::directory_iterator(fs::path(name).parent_path()))
      if (e.path().filename().string().ends_with(".sync-staging")) return ENOSPC;
    return 0;
  };
  auto sync = [&] { return sync_now_with_token(*state, small_disk, home.path, app, token, env); };

  full_for = keys[1];
  auto stopped = sync();
  EXPECT_EQ(err(stopped).rfind("failed to create sync staging: ", 0), 0u) << err(stopped);
  EXPECT_EQ(read_tree(agents(keys[0])), skill_files(keys[0], keys[0]));
  EXPECT_FALSE(fs::exists(agents(keys[1])));
  EXPECT_FALSE(fs::exists(agents(keys[2])));
  EXPECT_EQ(saved().cursor, cursor);

  full_for.clear();
  auto result = sync();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->downloaded, 2u);
  EXPECT_EQ(result->unchanged, 1u);
  for (const auto& key : keys) EXPECT_EQ(read_tree(agents(key)), skill_files(key, key)) << key;
  EXPECT_EQ(saved().cursor, result->next_cursor);
}

// A skill whose committed install still has its leftovers (the clean-up
// failed) is moved to the Trash by the person: the next run finishes the
// clean-up, installs the skill's new revision into the empty slot and goes
// on with the skills after it.
TEST_F(SyncStack, ATrashedSkillWithAPendingCleanUpDoesNotHoldBackTheRun) {
  start_at_feed_end();
  std::string stem = random_word();
  std::vector<std::string> keys = {"a-" + stem, "b-" + stem};
  for (const auto& key : keys) upload(key, skill_files(key, "one"));
  const fs::path journal = agents(keys[0]).parent_path() / (".norvelta-" + keys[0] + ".sync-journal");
  test_support::InjectingFs stuck;
  stuck.real_flush = false;
  stuck.hook = [&](const std::string& op, const std::string& name) {
    return op == "unlink" && name == journal.string() ? EACCES : 0;
  };
  auto first = sync_now_with_token(*state, stuck, home.path, app, token, env);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->downloaded, 2u);
  ASSERT_TRUE(fs::exists(journal));

  const fs::path trash = home.path / ".local" / "share" / "Trash" / "files";
  fs::create_directories(trash);
  fs::rename(agents(keys[0]), trash / keys[0]);
  for (const auto& key : keys) upload(key, skill_files(key, "two"));
  auto second = run();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->downloaded, 2u);
  for (const auto& key : keys) EXPECT_EQ(read_tree(agents(key)), skill_files(key, "two")) << key;
  EXPECT_EQ(read_tree(trash / keys[0]), skill_files(keys[0], "one"));
  for (const auto& e : fs::directory_iterator(agents(keys[0]).parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".norvelta-")) << e.path();
}

// A backup that nothing can remove (an immutable file in it) stops the run
// once its skill changes again; the run's text names the hidden leftover,
// so that the person can find it.
TEST_F(SyncStack, AnUnremovableLeftoverStopsTheRunWithItsPath) {
  start_at_feed_end();
  std::string key = "stuck-" + random_word();
  upload(key, skill_files(key, "one"));
  ASSERT_TRUE(run());
  const fs::path backup = agents(key).parent_path() / (".norvelta-" + key + ".sync-backup");
  test_support::InjectingFs immutable;
  immutable.real_flush = false;
  immutable.hook = [&](const std::string& op, const std::string& name) {
    return (op == "unlink" || op == "remove_dir") && name == backup.string() ? EPERM : 0;
  };
  auto sync = [&] { return sync_now_with_token(*state, immutable, home.path, app, token, env); };
  upload(key, skill_files(key, "two"));
  ASSERT_TRUE(sync());
  ASSERT_TRUE(fs::exists(backup));
  std::string cursor = saved().cursor;
  upload(key, skill_files(key, "three"));
  EXPECT_EQ(err(sync()), "failed to finish sync transaction: could not remove " + backup.string() + ": " +
                             base::os_error_text(EPERM));
  EXPECT_EQ(read_tree(agents(key)), skill_files(key, "two"));
  EXPECT_EQ(saved().cursor, cursor);
}

TEST_F(SyncStack, ASecondRunIsRefusedWhileOneRuns) {
  start_at_feed_end();
  state->sync_running = true;
  EXPECT_EQ(err(run()), "A sync is already running");
  EXPECT_TRUE(state->sync_running);
  EXPECT_TRUE(my_requests().empty());
  state->sync_running = false;
  EXPECT_TRUE(run());
  EXPECT_FALSE(state->sync_running);
}

TEST_F(SyncStack, StopsAfterAHundredPagesAndContinuesNextRun) {
  start_at_feed_end();
  std::string key = "pages-" + random_word();
  upload(key, skill_files(key, "paged"));
  // 50 changes a page: 5000 more switch changes make 101 pages in all.
  // A session token lives one minute, which these 5000 requests may outlast
  // on a slow machine: take a fresh one every thousand and before the runs.
  for (int i = 0; i < 5000; ++i) {
    if (i % 1000 == 999) token = test_support::devstack_session_token(kUser);
    ASSERT_TRUE(set_policy(state->api, key, token, i % 2 == 1));
  }
  token = test_support::devstack_session_token(kUser);
  std::string end = feed_end();
  EXPECT_EQ(err(run()), "Sync stopped after 100 pages; run sync again");
  EXPECT_EQ(std::stoull(saved().cursor), std::stoull(end) - 1);
  auto rest = run();
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(rest->changes, 1u);
  EXPECT_EQ(rest->next_cursor, end);
}

TEST_F(SyncStack, SwitchUploadsOrPatchesAndBatchReportsPerSkill) {
  std::string key = "local-" + random_word();
  fs::path skills_root = home.path / ".agents" / "skills";
  for (const auto& [name, file] : skill_files(key, "local")) {
    fs::create_directories((skills_root / key / name).parent_path());
    test_support::write_file(skills_root / key / name, file);
  }
  // The same folder name in another agent's folder.
  fs::create_directories(home.path / ".claude" / "skills" / key);
  test_support::write_file(home.path / ".claude" / "skills" / key / "SKILL.md",
                           "---\nname: other\ndescription: d\n---\n");
  std::string path = (skills_root / key / "SKILL.md").string();

  auto on = set_skill_sync_with_token(*state, index, home.path, path, true, token);
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(base::json::write(*on), "{\"skillKey\":\"" + key + "\",\"enabled\":true,\"uploaded\":true}");
  auto off = set_skill_sync_with_token(*state, index, home.path, path, false, token);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(base::json::write(*off), "{\"skillKey\":\"" + key + "\",\"enabled\":false,\"uploaded\":false}");
  auto requests = my_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].at("method"), "PUT");
  EXPECT_EQ(requests[1].at("method"), "PATCH");
  EXPECT_EQ(requests[1].at("path"), "/api/v1/sync/skills/" + key + "/policy");
  EXPECT_EQ(requests[1].at("body"), "{\"enabled\":false}");

  std::string other = (home.path / ".claude" / "skills" / key / "SKILL.md").string();
  std::string missing = (skills_root / "nope" / "SKILL.md").string();
  auto batch = upload_local_skills_authenticated(*state, index, home.path, {missing, path, other}, token);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->completed, 0u);
  ASSERT_EQ(batch->failed.size(), 3u);
  EXPECT_EQ(batch->failed[0].skill, missing);
  EXPECT_EQ(batch->failed[1].message, "Another selected Skill has the same portable name");
  EXPECT_EQ(batch->failed[2].skill, "other");
  EXPECT_EQ(my_requests().size(), 2u);
  for (std::size_t count : {0u, 1001u}) {
    EXPECT_EQ(err(upload_local_skills_authenticated(*state, index, home.path, std::vector<std::string>(count, path),
                                                    token)),
              "select between 1 and 1000 local Skills");
  }
}

TEST_F(SyncStack, DownloadsInstallIntoTheChosenTargetAndReportPausedSkills) {
  std::string live = "dl-" + random_word();
  std::string paused = "dlp-" + random_word();
  upload(live, skill_files(live, "live"), skills::InstallTarget::claude);
  upload(paused, skill_files(paused, "paused"));
  ASSERT_TRUE(set_policy(state->api, paused, token, false));
  auto batch = download_cloud_skills_authenticated(*state, index, home.path, skills::InstallTarget::agents, token);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_GE(batch->completed, 1u);
  EXPECT_EQ(read_tree(agents(live)), skill_files(live, "live"));
  bool paused_reported = false;
  for (const auto& f : batch->failed) paused_reported |= f.skill == paused && f.message == "Synced skill is paused";
  EXPECT_TRUE(paused_reported);

  test_support::write_file(agents(live) / "SKILL.md", "local edit");
  EXPECT_TRUE(download_cloud_skill_authenticated(*state, index, home.path, live, skills::InstallTarget::agents, token));
  EXPECT_EQ(read_tree(agents(live)), skill_files(live, "live"));
  std::size_t before = my_requests().size();
  for (const char* bad : {"Bad", "-lead", "con"})
    EXPECT_EQ(err(download_cloud_skill_authenticated(*state, index, home.path, bad, skills::InstallTarget::agents,
                                                     token)),
              "Skill name is not portable");
  EXPECT_EQ(my_requests().size(), before);
  EXPECT_EQ(err(download_cloud_skill_authenticated(*state, index, home.path, "missing-" + random_word(),
                                                   skills::InstallTarget::agents, token)),
            "Synced skill not found");
}

// Another window of the application in a process of its own
// (tests/sync/sync_window.cpp) on the same home and application data
// folders, that runs one full sync whenever it is asked to.
class SyncWindow {
 public:
  SyncWindow(const std::string& cloud, const std::string& token, const fs::path& home, const fs::path& app) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    // The token goes through the environment: every local user can read a
    // process's arguments.
    std::vector<std::string> variables;
    for (char** v = environ; *v; ++v) variables.emplace_back(*v);
    variables.push_back("NORVELTA_SYNC_CLOUD=" + cloud);
    variables.push_back("NORVELTA_SYNC_TOKEN=" + token);
    variables.push_back("NORVELTA_SYNC_HOME=" + home.string());
    variables.push_back("NORVELTA_SYNC_APP=" + app.string());
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = NORVELTA_SYNC_WINDOW;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  ~SyncWindow() { (void)finish(); }
  SyncWindow(const SyncWindow&) = delete;
  SyncWindow& operator=(const SyncWindow&) = delete;

  bool started() const { return pid_ > 0; }
  // Asks for one full sync; answer() reads how it ended.
  void ask() { (void)!::write(to_, "sync\n", 5); }
  std::string answer() {
    std::string line;
    char c;
    while (::read(from_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Ends the window and answers its exit status (-1 when it did not exit).
  int finish() {
    if (to_ >= 0) ::close(std::exchange(to_, -1));
    if (from_ >= 0) ::close(std::exchange(from_, -1));
    if (pid_ <= 0) return -1;
    int status = 0;
    if (::waitpid(std::exchange(pid_, -1), &status, 0) < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// Two windows of the same person (a local session and a remote desktop on
// one home folder) syncing the same four skills at once, revision after
// revision, each in its own process: the installer lock's file orders the
// transactions and state saves of both, so neither run fails, nothing
// jams, and every folder ends as its managed entry says, at the last
// revision.
TEST_F(SyncStack, TwoWindowsSyncingAtOnceNeitherFailNorJam) {
  // A window that died would otherwise end the test at its next question.
  struct IgnorePipe {
    void (*previous)(int) = ::signal(SIGPIPE, SIG_IGN);
    ~IgnorePipe() { ::signal(SIGPIPE, previous); }
  } ignore_pipe;
  start_at_feed_end();
  state->installer_lock = std::make_shared<skills::InstallerLock>(app / skills::kInstallerLockFileName);
  const std::string stem = "race-" + random_word();
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(stem + "-s" + std::to_string(i));
  SyncWindow first(cloud, token, home.path, app), second(cloud, token, home.path, app);
  ASSERT_TRUE(first.started() && second.started());

  constexpr int kRevisions = 40;
  std::vector<std::string> failures;
  for (int revision = 1; revision <= kRevisions; ++revision) {
    for (const auto& key : keys) upload(key, skill_files(key, "revision " + std::to_string(revision)));
    first.ask();
    second.ask();
    for (SyncWindow* window : {&first, &second}) {
      std::string answer = window->answer();
      if (answer != "ok") failures.push_back("revision " + std::to_string(revision) + ": " + answer);
    }
  }
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);

  // Nothing is left for a third run to do or to trip over.
  auto again = run();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->downloaded, 0u);
  auto listed = state->api.synced_skills(token);
  ASSERT_TRUE(listed) << listed.error();
  LocalSyncState local = saved();
  for (const auto& key : keys) {
    const Files last = skill_files(key, "revision " + std::to_string(kRevisions));
    EXPECT_EQ(read_tree(agents(key)), last) << key;
    std::vector<skills::DecodedFile> decoded;
    for (const auto& [path, bytes] : last) decoded.push_back({path, bytes});
    skills::sort_package_files(decoded);
    const server::SyncedSkill* summary = nullptr;
    for (const auto& skill : listed->skills)
      if (skill.skill_key == key) summary = &skill;
    ASSERT_TRUE(summary) << key;
    ASSERT_TRUE(local.managed.contains(key)) << key;
    EXPECT_EQ(local.managed.at(key),
              (ManagedSkill{skills::package_hash(decoded), summary->revision, skills::InstallTarget::agents}))
        << key;
  }
  EXPECT_TRUE(test_support::names_starting_with(home.path / ".agents" / "skills", ".norvelta-").empty())
      << ::testing::PrintToString(test_support::names_starting_with(home.path / ".agents" / "skills", ".norvelta-"));
  EXPECT_FALSE(fs::exists(app / "sync-state.backup"));
  EXPECT_FALSE(fs::exists(app / "sync-state.next"));
}

}  // namespace
}  // namespace norvelta::sync
