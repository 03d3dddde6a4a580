// The market, catalog, synced-skill and team commands as the page reaches
// them (router and command table) against the cloud stand-in over real
// sockets. The stand-in is shared with other tests running in parallel, so
// every request of this process carries its own web sequence number and is
// picked out of the stand-in's request log by it; nothing is reset.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cloud_commands.h"
#include "app/command_table.h"
#include "base/runtime.h"
#include "base/runtime_version_state.h"
#include "server/server_state.h"
#include "skills/install.h"
#include "skills/package.h"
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
using test_support::devstack_info;
using test_support::devstack_session_token;
using test_support::http_request;

const std::string kTeam = "team_platform0001";  // the demo user owns it in the seeded world

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Every regular file below `folder`, path relative to it -> bytes.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), folder).generic_string()] = test_support::read_file(entry.path());
    }
  }
  return files;
}

class CloudCommandsStack : public ::testing::Test {
 protected:
  CloudCommandsStack() : cloud(devstack_info().at("cloud")), token(devstack_session_token()) {
    // Installs resolve agent folders from these; the test's own home decides.
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CODEBUDDY_CONFIG_DIR");
    std::random_device random;
    marker = (std::uint64_t{random()} << 32 | random()) | 2;
    base::RuntimeVersionState versions;
    versions.set_web_sequence(marker);
    state = test_support::make_server_state(cloud, versions);
    auto states = std::make_shared<StateRegistry>();
    EXPECT_TRUE(states->manage(state));
    EXPECT_TRUE(states->manage(std::make_shared<skills::SkillIndexState>(index)));
    AppServices app;
    app.runtime = &runtime;
    app.home_folder = [home = home.path] { return std::optional<fs::path>(home); };
    router = std::make_unique<Router>(std::move(app), states, command_table());
  }

  std::future<CommandAnswer> start(std::string_view name, const json& args) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    router->dispatch(name, args.dump(), [promise](CommandAnswer answer) { promise->set_value(std::move(answer)); });
    return future;
  }
  CommandAnswer call(std::string_view name, json args) { return start(name, args).get(); }
  // `args` with this test's session token.
  json signed_in(json args) {
    args["authToken"] = token;
    return args;
  }

  // The stand-in's log entries of this test's API requests.
  std::vector<json> requests() const {
    auto answer = http_request(cloud, "GET", "/__control/requests");
    std::vector<json> mine;
    for (const json& entry : json::parse(answer.body)) {
      const json& headers = entry.at("headers");
      if (headers.value("x-norvelta-web-sequence", "") == std::to_string(marker)) mine.push_back(entry);
    }
    return mine;
  }

  void add_failure(const json& rule) {
    ASSERT_EQ(http_request(cloud, "POST", "/__control/failures", rule.dump()).status, 201);
  }

  // The package the stand-in serves at `path`, validated as an install would.
  skills::ValidatedPackage served_package(const std::string& path, const std::string& slug) {
    auto answer = http_request(cloud, "GET", path, "", token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto package = base::json::read<skills::RemotePackage>(answer.body);
    EXPECT_TRUE(package) << package.error();
    auto validated = skills::validate_remote_package(std::move(*package), slug);
    EXPECT_TRUE(validated) << validated.error();
    return std::move(*validated);
  }

  std::string cloud;
  std::string token;
  std::uint64_t marker = 0;
  test_support::TempHome home;
  skills::SkillIndexState index{[](const fs::path& h) { return skills::scan_home(h); }};
  base::Runtime runtime{2, 2};
  std::shared_ptr<server::ServerState> state;
  std::unique_ptr<Router> router;
};

// One request per command, exactly as the service must receive it: method,
// path with its query, body bytes and the headers of an API call.
TEST_F(CloudCommandsStack, EachCommandSendsItsRequest) {
  const std::string code = repeat("Ab3-_", 8) + "xyz";  // 43 URL-safe characters
  struct Row {
    std::string command;
    json args;
    std::string method, target, body;
  };
  const std::vector<Row> rows = {
      {"list_market_skills",
       {{"query", "  two words\t"}, {"category", nullptr}},
       "GET",
       "/api/v1/market/skills?q=two+words&page=1&pageSize=24",
       ""},
      {"list_market_skills",
       {{"query", "a&b=c+d#é*-._~"}, {"category", " Dev Tools "}, {"page", 1000}, {"pageSize", 50}},
       "GET",
       "/api/v1/market/skills?q=a%26b%3Dc%2Bd%23%C3%A9*-._%7E&category=Dev+Tools&page=1000&pageSize=50",
       ""},
      {"list_market_skills",
       {{"query", " \u3000 "}, {"category", " "}, {"page", 1}, {"pageSize", 1}},
       "GET",
       "/api/v1/market/skills?page=1&pageSize=1",
       ""},
      {"list_synced_skills", json::object(), "GET", "/api/v1/sync/skills", ""},
      {"list_teams", json::object(), "GET", "/api/v1/teams", ""},
      {"create_team", {{"name", "  Design review  "}}, "POST", "/api/v1/teams", R"({"name":"Design review"})"},
      {"update_team_name",
       {{"teamId", "team_shape-X"}, {"name", "\nNew name "}},
       "PATCH",
       "/api/v1/teams/team_shape-X",
       R"({"name":"New name"})"},
      {"leave_team", {{"teamId", "team_shape-X"}}, "DELETE", "/api/v1/teams/team_shape-X/leave", ""},
      {"delete_team", {{"teamId", "team_shape-X"}}, "DELETE", "/api/v1/teams/team_shape-X", ""},
      {"list_team_members", {{"teamId", "team_shape-X"}}, "GET", "/api/v1/teams/team_shape-X/members", ""},
      {"invite_team_member",
       {{"teamId", "team_shape-X"}, {"email", "  Ann.Lee@Example.COM\n"}},
       "POST",
       "/api/v1/teams/team_shape-X/invites",
       R"({"email":"ann.lee@example.com"})"},
      {"accept_team_invite",
       {{"code", code + "\n"}},
       "POST",
       "/api/v1/team-invites/accept",
       R"({"code":")" + code + R"("})"},
      {"remove_team_member",
       {{"teamId", "team_shape-X"}, {"memberId", "user_1"}},
       "DELETE",
       "/api/v1/teams/team_shape-X/members/user_1",
       ""},
      {"transfer_team",
       {{"teamId", "team_shape-X"}, {"userId", "user_2"}},
       "PATCH",
       "/api/v1/teams/team_shape-X/owner",
       R"({"userId":"user_2"})"},
      {"list_team_skills", {{"teamId", "team_shape-X"}}, "GET", "/api/v1/teams/team_shape-X/skills", ""},
      {"delete_team_skill",
       {{"teamId", "team_shape-X"}, {"skillKey", "com0"}},
       "DELETE",
       "/api/v1/teams/team_shape-X/skills/com0",
       ""},
  };
  for (const Row& row : rows) (void)call(row.command, signed_in(row.args));  // the requests are checked
  auto seen = requests();
  ASSERT_EQ(seen.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].command + " " + rows[i].target);
    const json& r = seen[i];
    std::string query = r.at("query");
    EXPECT_EQ(r.at("method"), rows[i].method);
    EXPECT_EQ(r.at("path").get<std::string>() + (query.empty() ? "" : "?" + query), rows[i].target);
    EXPECT_EQ(r.at("body"), rows[i].body);
    const json& h = r.at("headers");
    EXPECT_EQ(h.at("authorization"), "Bearer " + token);
    EXPECT_EQ(h.at("x-norvelta-shell-version"), "0.2.3");
    EXPECT_EQ(h.at("x-norvelta-policy-status"), "unverified");
    EXPECT_EQ(h.at("x-norvelta-update-channel"), "stable");
    EXPECT_EQ(h.at("user-agent"), "norvelta/0.2.3");
    if (rows[i].body.empty()) {
      EXPECT_FALSE(h.contains("content-type"));
    } else {
      EXPECT_EQ(h.at("content-type"), "application/json");
    }
  }
}

// Answers pass the service's records on in declared order, and commands
// that return nothing answer null.
TEST_F(CloudCommandsStack, AnswersAreTheRecordsInDeclaredOrder) {
  auto created = call("create_team", signed_in({{"name", "Records " + std::to_string(marker)}}));
  ASSERT_TRUE(created) << created.error();
  json team = json::parse(created.value());
  EXPECT_EQ(team.at("name"), "Records " + std::to_string(marker));
  EXPECT_EQ(team.at("role"), "owner");
  EXPECT_EQ(created.value().find(R"({"id":")"), 0u);
  EXPECT_NE(created.value().find(R"(,"role":"owner","_count":{"members":1,"skills":0}})"), std::string::npos);
  const std::string id = team.at("id");
  EXPECT_EQ(call("update_team_name", signed_in({{"teamId", id}, {"name", "Renamed"}})).value(), "null");

  auto members = call("list_team_members", signed_in({{"teamId", kTeam}}));
  ASSERT_TRUE(members) << members.error();
  // The seeded teammate without a display name comes back with null.
  EXPECT_NE(members.value().find(R"("email":"ops-bot@norvelta.localhost","displayName":null,"joinedAt":")"),
            std::string::npos);

  auto skills = call("list_team_skills", signed_in({{"teamId", kTeam}}));
  ASSERT_TRUE(skills) << skills.error();
  EXPECT_EQ(skills.value().find(R"({"skills":[{"skillKey":")"), 0u);

  auto catalog = call("list_catalog", json::object());
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog.value().find(R"({"skills":[{"slug":")"), 0u);
  EXPECT_FALSE(requests().back().at("headers").contains("authorization"));

  EXPECT_EQ(call("delete_team", signed_in({{"teamId", id}})).value(), "null");
  EXPECT_EQ(call("delete_team", signed_in({{"teamId", id}})).error(), "norvelta_http_error:404:Team not found");
}

// Every refused input, with the text of the check that comes first, and no
// request for any of them.
TEST_F(CloudCommandsStack, RefusedInputsMakeNoRequest) {
  const std::string id128 = repeat("a", 128);
  struct Row {
    std::string command;
    json args;
    std::string error;
  };
  const std::string name_text = "team name must contain 1 to 80 characters";
  const std::string email_text = "team invitation email is invalid";
  const std::string code_text = "team invitation code is invalid";
  const std::string code43 = repeat("A", 43);
  const std::vector<Row> rows = {
      // Team names: characters are counted, after trimming Unicode white space.
      {"create_team", {{"name", repeat("名", 81)}}, name_text},
      {"create_team", {{"name", " \u3000\t\u3000 "}}, name_text},
      {"create_team", {{"name", ""}}, name_text},
      {"update_team_name", {{"teamId", "has space"}, {"name", ""}}, name_text},
      // Identifiers: 1 to 128 bytes of A-Z a-z 0-9 _ -.
      {"delete_team", {{"teamId", id128 + "a"}}, "team id is invalid"},
      {"delete_team", {{"teamId", ""}}, "team id is invalid"},
      {"leave_team", {{"teamId", "caf\u00e9"}}, "team id is invalid"},
      {"list_team_members", {{"teamId", "a.b"}}, "team id is invalid"},
      {"list_team_skills", {{"teamId", " lead"}}, "team id is invalid"},
      {"update_team_name", {{"teamId", "a.b"}, {"name", "Fine"}}, "team id is invalid"},
      {"remove_team_member", {{"teamId", id128 + "a"}, {"memberId", ""}}, "team id is invalid"},
      {"remove_team_member", {{"teamId", "t1"}, {"memberId", ""}}, "member id is invalid"},
      {"transfer_team", {{"teamId", id128 + "a"}, {"userId", ""}}, "team id is invalid"},
      {"transfer_team", {{"teamId", "t1"}, {"userId", "\u00e9"}}, "user id is invalid"},
      // E-mails: counted after full lower-casing; U+0130 becomes two.
      {"invite_team_member", {{"teamId", "t1"}, {"email", repeat("\u00e9", 320) + "@"}}, email_text},
      {"invite_team_member", {{"teamId", "t1"}, {"email", repeat("\u0130", 160) + "@"}}, email_text},
      {"invite_team_member", {{"teamId", "t1"}, {"email", "no-at-sign"}}, email_text},
      {"invite_team_member", {{"teamId", "t1"}, {"email", " \u3000 "}}, email_text},
      {"invite_team_member", {{"teamId", "has space"}, {"email", "nobody"}}, email_text},
      {"invite_team_member", {{"teamId", "has space"}, {"email", "a@b"}}, "team id is invalid"},
      // Invitation codes: exactly 43 URL-safe Base64 characters.
      {"accept_team_invite", {{"code", repeat("A", 42)}}, code_text},
      {"accept_team_invite", {{"code", repeat("A", 44)}}, code_text},
      {"accept_team_invite", {{"code", code43.substr(0, 42) + "+"}}, code_text},
      {"accept_team_invite", {{"code", code43.substr(0, 42) + "/"}}, code_text},
      {"accept_team_invite", {{"code", code43.substr(0, 42) + "="}}, code_text},
      // Market search.
      {"list_market_skills",
       {{"query", repeat("é", 201)}, {"category", repeat("x", 101)}},
       "market search query is too long"},
      {"list_market_skills", {{"query", ""}, {"category", repeat("x", 101)}}, "market category is too long"},
      {"list_market_skills", {{"query", ""}, {"page", 0}}, "market page is invalid"},
      {"list_market_skills", {{"query", ""}, {"page", 1001}}, "market page is invalid"},
      {"list_market_skills", {{"query", ""}, {"pageSize", 0}}, "market page size is invalid"},
      {"list_market_skills", {{"query", ""}, {"pageSize", 51}}, "market page size is invalid"},
      // Installs: the skill name first, then the registry rule, then the team id.
      {"install_market_skill",
       {{"namespace", ".bad"}, {"slug", "Bad"}, {"target", "agents"}},
       "Skill name is not portable"},
      {"install_market_skill",
       {{"namespace", ""}, {"slug", "fine"}, {"target", "agents"}},
       "Smithery namespace is invalid"},
      {"install_market_skill",
       {{"namespace", id128 + "a"}, {"slug", "fine"}, {"target", "agents"}},
       "Smithery namespace is invalid"},
      {"install_market_skill",
       {{"namespace", "_x"}, {"slug", "fine"}, {"target", "agents"}},
       "Smithery namespace is invalid"},
      {"install_market_skill",
       {{"namespace", "ok"}, {"slug", "com1"}, {"target", "agents"}},
       "Skill name is not portable"},
      {"install_catalog_skill", {{"slug", "a--b"}, {"target", "agents"}}, "Skill name is not portable"},
      {"install_catalog_skill", {{"slug", "aux"}, {"target", "agents"}}, "Skill name is not portable"},
      {"install_team_skill",
       {{"teamId", "bad id"}, {"skillKey", "Con"}, {"target", "agents"}},
       "Skill name is not portable"},
      {"install_team_skill", {{"teamId", "bad id"}, {"skillKey", "fine"}, {"target", "agents"}}, "team id is invalid"},
      {"install_team_skill",
       {{"teamId", "t1"}, {"skillKey", "lpt9"}, {"target", "agents"}},
       "Skill name is not portable"},
      // Deleting tests the team id first.
      {"delete_team_skill", {{"teamId", "bad id"}, {"skillKey", "Con"}}, "team id is invalid"},
      {"delete_team_skill", {{"teamId", "t1"}, {"skillKey", "con"}}, "Skill name is not portable"},
      // Publishing finds the local skill before it looks at the team id.
      {"publish_team_skill",
       {{"teamId", "bad id"}, {"skillPath", "relative/SKILL.md"}},
       "Skill path must be an absolute SKILL.md path"},
      {"publish_team_skill",
       {{"teamId", "bad id"}, {"skillPath", "/nowhere/x/SKILL.md"}},
       "Skill was not found by the local scanner"},
      // The router refuses ill-typed arguments before any check.
      {"list_market_skills",
       {{"query", ""}, {"page", 1.5}},
       "invalid args `page` for command `list_market_skills`: expected an unsigned integer"},
      {"install_catalog_skill",
       {{"slug", "fine"}, {"target", "Claude"}},
       "invalid args `target` for command `install_catalog_skill`: unknown variant `Claude`, expected one of "
       "`agents`, `claude`, `codebuddy`, `workbuddy`"},
  };
  for (const Row& row : rows) {
    auto answer = call(row.command, signed_in(row.args));
    EXPECT_EQ(answer ? std::string("(success)") : answer.error(), row.error) << row.command << " " << row.args.dump();
  }
  EXPECT_EQ(requests().size(), 0u);
}

// The edges that pass are sent, normalised where the rules say so.
TEST_F(CloudCommandsStack, AcceptedEdgesAreSent) {
  const std::string cjk80 = repeat("名", 80);
  auto created = call("create_team", signed_in({{"name", "\u3000" + cjk80 + " "}}));
  ASSERT_TRUE(created) << created.error();
  const std::string id = json::parse(created.value()).at("id");
  struct Row {
    std::string command;
    json args;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"update_team_name", {{"teamId", repeat("Zz9_-", 25) + "abc"}, {"name", "x"}}, R"({"name":"x"})"},
      // 320 characters (639 bytes) with one at sign.
      {"invite_team_member",
       {{"teamId", id}, {"email", repeat("\u00e9", 319) + "@"}},
       R"({"email":")" + repeat("\u00e9", 319) + R"(@"})"},
      {"invite_team_member", {{"teamId", id}, {"email", "@"}}, R"({"email":"@"})"},
      // U+0130 lowers to i + U+0307; a capital sigma at the end of a word
      // becomes the final form.
      {"invite_team_member",
       {{"teamId", id}, {"email", "\u0130\u039f\u03a3@X.GR"}},
       "{\"email\":\"i\u0307\u03bf\u03c2@x.gr\"}"},
  };
  for (const Row& row : rows) {
    auto answer = call(row.command, signed_in(row.args));
    if (row.command == "invite_team_member") {
      ASSERT_TRUE(answer) << answer.error();
      json invite = json::parse(answer.value());
      EXPECT_EQ(invite.at("code").get<std::string>().size(), 43u);
      EXPECT_EQ(answer.value().find(R"({"code":")"), 0u);
    }
  }
  auto seen = requests();
  ASSERT_EQ(seen.size(), rows.size() + 1);
  EXPECT_EQ(seen[0].at("body"), R"({"name":")" + cjk80 + R"("})");
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(seen[i + 1].at("body"), rows[i].body) << i;
  EXPECT_EQ(call("delete_team", signed_in({{"teamId", id}})).value(), "null");
}

// A market skill lands in the agent's folder exactly as served; the network
// work happens while another install holds the installer lock, the write
// only after it is released; an existing folder is never replaced.
TEST_F(CloudCommandsStack, MarketInstallEndToEnd) {
  auto page = call("list_market_skills", signed_in({{"query", "code-review"}}));
  ASSERT_TRUE(page) << page.error();
  json entry = json::parse(page.value()).at("skills").at(0);
  ASSERT_EQ(entry.at("slug"), "code-review");
  const std::string ns = entry.at("namespace");
  const std::string package_path = "/api/v1/market/skills/" + ns + "/code-review/package";
  auto expected = served_package(package_path, "code-review");

  index.scan(home.path, false);
  ASSERT_TRUE(index.cached_scan());
  std::future<CommandAnswer> pending;
  {
    auto held = skills::take_installer_lock(*state->installer_lock, server::installer_lock_unavailable);
    ASSERT_TRUE(held);
    pending =
        start("install_market_skill", signed_in({{"namespace", ns}, {"slug", "code-review"}, {"target", "agents"}}));
    // The package is fetched while the lock is still held here.
    bool fetched = false;
    for (int i = 0; i < 500 && !fetched; ++i) {
      for (const json& r : requests()) fetched = fetched || r.at("path") == package_path;
      if (!fetched) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fetched);
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(home.path / ".agents" / "skills" / "code-review"));
  }
  auto answer = pending.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer.value(), R"({"name":"code-review","version":")" + expected.version +
                                R"(","displayPath":"~/.agents/skills/code-review"})");
  fs::path folder = home.path / ".agents" / "skills" / "code-review";
  std::map<std::string, std::string> want;
  for (const auto& f : expected.files) want[f.path] = f.bytes;
  EXPECT_EQ(files_below(folder), want);
  EXPECT_EQ(files_below(home.path / ".agents" / "skills").size(), want.size());  // no staging or backup left
  EXPECT_FALSE(index.cached_scan());

  // Installed again: refused, the folder untouched, the snapshot kept.
  test_support::write_file(folder / "mine.txt", "local edit");
  index.scan(home.path, false);
  auto again =
      call("install_market_skill", signed_in({{"namespace", ns}, {"slug", "code-review"}, {"target", "agents"}}));
  EXPECT_EQ(again.error(), "local Skill already exists; remote install will not overwrite it: code-review");
  EXPECT_EQ(test_support::read_file(folder / "mine.txt"), "local edit");
  EXPECT_TRUE(index.cached_scan());

  // A package answer of 32 MiB and one byte is refused; so is a 401.
  add_failure({{"path", package_path}, {"kind", "oversize"}, {"bytes", 33554433}, {"times", 1}});
  auto oversized =
      call("install_market_skill", signed_in({{"namespace", ns}, {"slug", "code-review"}, {"target", "claude"}}));
  EXPECT_EQ(oversized.error(), "server response is too large");
  auto unsigned_in = call("install_market_skill",
                          {{"namespace", ns}, {"slug", "code-review"}, {"target", "claude"}, {"authToken", "nope"}});
  EXPECT_EQ(unsigned_in.error().rfind("norvelta_http_error:401:", 0), 0u) << unsigned_in.error();
  EXPECT_FALSE(fs::exists(home.path / ".claude"));
}

// Catalog installs name the package they wrote and never replace a folder.
TEST_F(CloudCommandsStack, CatalogInstall) {
  auto list = call("list_catalog", json::object());
  ASSERT_TRUE(list) << list.error();
  const std::string slug = json::parse(list.value()).at("skills").at(0).at("slug");
  auto answer = call("install_catalog_skill", {{"slug", slug}, {"target", "workbuddy"}});
  ASSERT_TRUE(answer) << answer.error();
  json result = json::parse(answer.value());
  EXPECT_EQ(result.at("name"), slug);
  EXPECT_EQ(result.at("displayPath"), "~/.workbuddy/skills/" + slug);
  EXPECT_TRUE(fs::is_regular_file(home.path / ".workbuddy" / "skills" / slug / "SKILL.md"));
  EXPECT_EQ(call("install_catalog_skill", {{"slug", slug}, {"target", "workbuddy"}}).error(),
            "local Skill already exists; remote install will not overwrite it: " + slug);
  auto seen = requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].at("path"), "/api/v1/catalog/" + slug + "/package");
  EXPECT_FALSE(seen[1].at("headers").contains("authorization"));
}

// A team install replaces the folder through the staged installation, lands
// in the command's target whatever the service recorded, and reports the
// requested key with version "team".
TEST_F(CloudCommandsStack, TeamInstallReplacesAndTheTargetWins) {
  // Recorded with "agents"; installed for claude.
  fs::path folder = home.path / ".claude" / "skills" / "deploy-runbook";
  test_support::write_file(folder / "old.txt", "previous copy");
  index.scan(home.path, false);
  auto answer =
      call("install_team_skill", signed_in({{"teamId", kTeam}, {"skillKey", "deploy-runbook"}, {"target", "claude"}}));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer.value(),
            R"({"name":"deploy-runbook","version":"team","displayPath":"~/.claude/skills/deploy-runbook"})");
  EXPECT_FALSE(fs::exists(folder / "old.txt"));
  EXPECT_TRUE(fs::is_regular_file(folder / "SKILL.md"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.parent_path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(home.path / ".agents"));
  EXPECT_FALSE(index.cached_scan());

  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);  // the delivery fetch carries no version headers
  EXPECT_EQ(seen[0].at("path"), "/api/v1/teams/" + kTeam + "/skills/deploy-runbook/download");

  // A download record that names another skill is refused after the fetch;
  // nothing is written and the snapshot stays.
  index.scan(home.path, false);
  const std::string download = "/api/v1/teams/" + kTeam + "/skills/api-style-guide/download";
  auto record = json::parse(http_request(cloud, "GET", download, "", token).body);
  record["name"] = "Api-Style-Guide";
  add_failure({{"path", download}, {"kind", "status"}, {"status", 200}, {"body", record}, {"times", 1}});
  EXPECT_EQ(call("install_team_skill",
                 signed_in({{"teamId", kTeam}, {"skillKey", "api-style-guide"}, {"target", "claude"}}))
                .error(),
            "server team package metadata mismatch");
  EXPECT_FALSE(fs::exists(folder.parent_path() / "api-style-guide"));
  EXPECT_TRUE(index.cached_scan());
}

// Publishing uploads the local skill found through the index and changes
// nothing local; a skill that is not portable is refused before any request.
TEST_F(CloudCommandsStack, PublishTeamSkill) {
  auto created = call("create_team", signed_in({{"name", "Publishers"}}));
  ASSERT_TRUE(created) << created.error();
  const std::string id = json::parse(created.value()).at("id");
  fs::path skill = home.path / ".agents" / "skills" / "notes-helper";
  test_support::write_file(skill / "SKILL.md",
                           "---\nname: notes-helper\ndescription: Keeps notes tidy.\n---\n\nBody\n");
  test_support::write_file(skill / "ref" / "a.txt", "alpha");
  fs::path odd = home.path / ".agents" / "skills" / "Odd_Name";
  test_support::write_file(odd / "SKILL.md", "---\nname: Odd_Name\ndescription: Not portable.\n---\n");
  index.scan(home.path, false);

  EXPECT_EQ(call("publish_team_skill", signed_in({{"teamId", id}, {"skillPath", (odd / "SKILL.md").string()}})).error(),
            "Only portable Skills can be uploaded");
  EXPECT_EQ(call("publish_team_skill", signed_in({{"teamId", "bad id"}, {"skillPath", (skill / "SKILL.md").string()}}))
                .error(),
            "team id is invalid");
  auto answer = call("publish_team_skill", signed_in({{"teamId", id}, {"skillPath", (skill / "SKILL.md").string()}}));
  ASSERT_TRUE(answer) << answer.error();
  json published = json::parse(answer.value());
  EXPECT_EQ(published.at("skillKey"), "notes-helper");
  EXPECT_EQ(published.at("installTarget"), "agents");
  EXPECT_TRUE(index.cached_scan());

  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].at("method"), "PUT");
  EXPECT_EQ(seen[1].at("path"), "/api/v1/teams/" + id + "/skills/notes-helper");
  json body = json::parse(seen[1].at("body").get<std::string>());
  EXPECT_EQ(seen[1].at("body").get<std::string>().find(
                R"({"name":"notes-helper","description":"Keeps notes tidy.","installTarget":"agents","files":[)"),
            0u);
  EXPECT_EQ(body.at("files").size(), 2u);
  EXPECT_EQ(published.at("sha256"), body.at("sha256"));

  // What was published installs back, replacing the local copy.
  auto installed =
      call("install_team_skill", signed_in({{"teamId", id}, {"skillKey", "notes-helper"}, {"target", "agents"}}));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(test_support::read_file(skill / "ref" / "a.txt"), "alpha");
  EXPECT_EQ(call("delete_team_skill", signed_in({{"teamId", id}, {"skillKey", "notes-helper"}})).value(), "null");
  EXPECT_EQ(call("delete_team", signed_in({{"teamId", id}})).value(), "null");
}

// A package whose SKILL.md the scan cannot read is refused by the market,
// catalog and team installs before anything is written: installed, it would
// list only as an unreadable file that can be neither opened nor installed
// again. The reason is the scan's own.
TEST_F(CloudCommandsStack, RemoteInstallsRefuseASkillFileTheScanCannotRead) {
  // Files with an unquoted ": " in the description, which is not YAML.
  auto spoiled_files = [](const std::string& name) {
    return std::vector<skills::DecodedFile>{
        {"SKILL.md", "---\nname: " + name + "\ndescription: Profiles a CSV file: types and ranges.\n---\n\nBody\n"},
        {"reference.md", "Reference\n"}};
  };
  auto wire = [](const std::vector<skills::DecodedFile>& files) {
    json out = json::array();
    for (const auto& f : skills::encode_package_files(files))
      out.push_back({{"path", f.path}, {"dataBase64", f.data_base64}});
    return out;
  };
  // The package the stand-in serves at `path` with the spoiled files, served
  // once in its place.
  auto serve_spoiled = [&](const std::string& path, const std::string& name, const std::optional<std::string>& bearer) {
    auto answer = http_request(cloud, "GET", path, "", bearer);
    ASSERT_EQ(answer.status, 200) << answer.body;
    json record = json::parse(answer.body);
    auto files = spoiled_files(name);
    record["files"] = wire(files);
    record["sha256"] = skills::package_hash(files);
    add_failure({{"path", path}, {"kind", "status"}, {"status", 200}, {"body", record}, {"times", 1}});
  };
  auto refusal = [](const std::string& name) {
    return "cannot install Skill " + name + ": its SKILL.md front matter cannot be read: ";
  };
  index.scan(home.path, false);

  auto page = call("list_market_skills", signed_in({{"query", "code-review"}}));
  ASSERT_TRUE(page) << page.error();
  const std::string ns = json::parse(page.value()).at("skills").at(0).at("namespace");
  serve_spoiled("/api/v1/market/skills/" + ns + "/code-review/package", "code-review", token);
  auto market =
      call("install_market_skill", signed_in({{"namespace", ns}, {"slug", "code-review"}, {"target", "agents"}}));
  ASSERT_FALSE(market);
  EXPECT_TRUE(market.error().starts_with(refusal("code-review"))) << market.error();

  auto list = call("list_catalog", json::object());
  ASSERT_TRUE(list) << list.error();
  const std::string slug = json::parse(list.value()).at("skills").at(0).at("slug");
  serve_spoiled("/api/v1/catalog/" + slug + "/package", slug, std::nullopt);
  auto catalog = call("install_catalog_skill", {{"slug", slug}, {"target", "claude"}});
  ASSERT_FALSE(catalog);
  EXPECT_TRUE(catalog.error().starts_with(refusal(slug))) << catalog.error();

  // Published straight to the service: the application itself would not
  // publish it, as the scan does not list it.
  auto created = call("create_team", signed_in({{"name", "Unreadable"}}));
  ASSERT_TRUE(created) << created.error();
  const std::string id = json::parse(created.value()).at("id");
  auto files = spoiled_files("csv-notes");
  json body = {{"name", "csv-notes"},
               {"description", "Profiles a CSV file."},
               {"installTarget", "agents"},
               {"files", wire(files)},
               {"sha256", skills::package_hash(files)}};
  EXPECT_EQ(http_request(cloud, "PUT", "/api/v1/teams/" + id + "/skills/csv-notes", body.dump(), token).status, 201);
  auto team =
      call("install_team_skill", signed_in({{"teamId", id}, {"skillKey", "csv-notes"}, {"target", "codebuddy"}}));
  EXPECT_EQ(call("delete_team", signed_in({{"teamId", id}})).value(), "null");
  ASSERT_FALSE(team);
  EXPECT_TRUE(team.error().starts_with(refusal("csv-notes"))) << team.error();

  // Nothing was written, not even an agent's folder, and the snapshot stays.
  EXPECT_TRUE(fs::is_empty(home.path));
  EXPECT_TRUE(index.cached_scan());
}

TEST_F(CloudCommandsStack, ListSyncedSkills) {
  auto answer = call("list_synced_skills", signed_in(json::object()));
  ASSERT_TRUE(answer) << answer.error();
  json list = json::parse(answer.value());
  ASSERT_GE(list.at("skills").size(), 1u);
  EXPECT_EQ(list.at("total"), list.at("skills").size());
  EXPECT_EQ(answer.value().find(R"({"skills":[{"skillKey":")"), 0u);
  for (const json& s : list.at("skills")) EXPECT_EQ(s.size(), 7u);  // no service extras such as createdAt
}

}  // namespace
}  // namespace norvelta::app
