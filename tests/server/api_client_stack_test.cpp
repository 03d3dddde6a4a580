// The cloud client against the cloud stand-in over a real socket: what the
// interface's first two calls (server status, then the profile) get back,
// and whether what the stand-in offers for installing is a skill at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "server/api_client.h"
#include "skills/front_matter.h"
#include "skills/package.h"
#include "support/devstack.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace norvelta::server {
namespace {

namespace fs = std::filesystem;

ApiClient stand_in_client() {
  static const base::MapEnvironment no_variables;
  ApiClientSettings settings;
  settings.origin = test_support::devstack_info().at("cloud");
  settings.environment = &no_variables;
  auto api = ApiClient::create({}, settings);
  if (!api) throw std::runtime_error("no client for the cloud stand-in: " + api.error().text());
  return std::move(*api);
}

TEST(ApiClientStack, ReadsTheHealthRecordAndReportsARefusedSession) {
  const ApiClient api = stand_in_client();

  auto status = api.health();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(base::json::write(*status), R"({"status":"ok","service":"norvelta-cloud"})");

  auto user = api.current_user("not-a-session-token");
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().starts_with("norvelta_http_error:401:Sign-in required")) << user.error();
}

// Every package the stand-in offers for installing (the whole market, the
// catalog and the skills of the user's teams) is one the install accepts
// and the scan then lists, with the description its listing shows. The
// scan reads the SKILL.md exactly as it reads a file on disk.
TEST(ApiClientStack, EveryOfferedPackageScansAsASkill) {
  const ApiClient api = stand_in_client();
  const std::string token = test_support::devstack_session_token();
  test_support::TempDir dir;
  std::size_t checked = 0;
  auto check = [&](const std::string& label, const std::string& listed_description, skills::RemotePackage package,
                   const std::string& requested) {
    SCOPED_TRACE(label);
    auto validated = skills::validate_remote_package(std::move(package), requested);
    ASSERT_TRUE(validated) << validated.error();
    auto readable = skills::check_package_skill_document(*validated);
    EXPECT_TRUE(readable) << readable.error();
    auto document = std::find_if(validated->files.begin(), validated->files.end(),
                                 [](const skills::DecodedFile& f) { return f.path == "SKILL.md"; });
    ASSERT_NE(document, validated->files.end());
    fs::path file = dir.path / std::to_string(checked++) / validated->name / "SKILL.md";
    test_support::write_file(file, document->bytes);
    auto parsed = skills::parse_skill(dir.path, file, skills::SkillSource::agents, false);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_TRUE(parsed->summary.portable);
    EXPECT_EQ(parsed->summary.description, listed_description);
  };

  std::size_t market = 0;
  for (std::uint64_t page = 1;; ++page) {
    auto listing = api.market_skills("", std::nullopt, page, 50, token);
    ASSERT_TRUE(listing) << listing.error();
    for (const auto& entry : listing->skills) {
      auto package = api.market_package(entry.namespace_, entry.slug, token);
      ASSERT_TRUE(package) << entry.slug << ": " << package.error();
      check("market " + entry.slug, entry.description, std::move(*package), entry.slug);
      ++market;
    }
    if (page >= listing->total_pages) break;
  }
  EXPECT_GE(market, 120u);

  auto catalog = api.catalog();
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_FALSE(catalog->skills.empty());
  for (const auto& entry : catalog->skills) {
    auto package = api.catalog_package(entry.slug);
    ASSERT_TRUE(package) << entry.slug << ": " << package.error();
    check("catalog " + entry.slug, entry.description, std::move(*package), entry.slug);
  }

  auto teams = api.teams(token);
  ASSERT_TRUE(teams) << teams.error();
  std::size_t team_skills = 0;
  for (const auto& team : teams->teams) {
    auto listed = api.team_skills(team.id, token);
    ASSERT_TRUE(listed) << team.id << ": " << listed.error();
    for (const auto& skill : listed->skills) {
      auto delivered = api.team_skill_package(team.id, skill.skill_key, token);
      ASSERT_TRUE(delivered) << skill.skill_key << ": " << delivered.error();
      // Built as the team install builds it.
      skills::RemotePackage package{
          skill.skill_key,           std::move(delivered->name),   std::move(delivered->description), "team",
          delivered->install_target, std::move(delivered->sha256), std::move(delivered->files)};
      check("team " + team.id + " " + skill.skill_key, skill.description, std::move(package), skill.skill_key);
      ++team_skills;
    }
  }
  EXPECT_GE(team_skills, 5u);
}

}  // namespace
}  // namespace norvelta::server
