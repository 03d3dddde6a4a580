// Package delivery against the cloud stand-in over real sockets: which
// delivery URLs are fetched, what the fetch carries, and what comes back.
// A download record's token is unique, so the stand-in's request log shows
// exactly which of this test's URLs were fetched.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/api_client.h"
#include "server/server_state.h"
#include "skills/package.h"
#include "support/devstack.h"
#include "support/server_state.h"

namespace norvelta::server {
namespace {

using nlohmann::json;
using test_support::devstack_info;
using test_support::devstack_session_token;
using test_support::http_request;

class DeliveryStack : public ::testing::Test {
 protected:
  DeliveryStack() : cloud(devstack_info().at("cloud")), token(devstack_session_token()) {
    state = test_support::make_server_state(cloud);
  }

  // A fresh download record of a seeded team skill, with its own token.
  PackageDownload fresh_download() {
    auto answer =
        http_request(cloud, "GET", "/api/v1/teams/team_platform0001/skills/deploy-runbook/download", "", token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto download = read_package_download(answer.body);
    EXPECT_TRUE(download) << download.error();
    return *download;
  }

  // The stand-in's log entries whose query holds `text`.
  std::vector<json> fetched_with(const std::string& text) {
    std::vector<json> hits;
    for (const json& entry : json::parse(http_request(cloud, "GET", "/__control/requests").body)) {
      if (entry.at("query").get<std::string>().find(text) != std::string::npos) hits.push_back(entry);
    }
    return hits;
  }

  std::string cloud;
  std::string token;
  std::shared_ptr<ServerState> state;
};

TEST_F(DeliveryStack, OnlyTrustedUrlsAreFetched) {
  const PackageDownload download = fresh_download();
  const std::string sha = download.sha256;
  const std::string path = download.url.substr(0, download.url.find('?'));  // /api/v1/delivery/packages/.../sha
  const std::string query = download.url.substr(download.url.find('?'));
  const std::string delivery_token = query.substr(query.find('=') + 1);
  const std::string rest = path.substr(std::string("/api/v1/delivery/packages/").size());  // teams/.../sha
  const std::string host = cloud.substr(std::string("http://").size());                    // 127.0.0.1:port
  const std::string port = host.substr(host.find(':'));

  struct Row {
    std::string url;
    bool trusted;
    std::string sha256;  // empty: the record's own
  };
  const std::vector<Row> rows = {
      {download.url, true, ""},
      {cloud + download.url, true, ""},
      // Spellings the URL parser folds are judged, and fetched, as parsed.
      {"/api\\v1\\delivery/packages\\" + rest + query, true, ""},
      {"/api/v1/deli\tvery/packages/" + rest + query, true, ""},
      {"/api/v1/delivery/%2e%2e/delivery/packages/" + rest + query, true, ""},
      {"/api/v1/delivery/packages/" + rest + "?x=1&" + query.substr(1), true, ""},
      {"/api/v1/delivery/packages/" + rest + "?%74oken=" + delivery_token, true, ""},
      // Not the API origin.
      {"//evil.example" + path + query, false, ""},
      {"http://localhost" + port + path + query, false, ""},
      {"http://127.0.0.1:80" + path + query, false, ""},
      {"https://" + host + path + query, false, ""},
      {"http://user@" + host + path + query, false, ""},
      {"http://user:pw@" + host + path + query, false, ""},
      {download.url + "#part", false, ""},
      // Not the delivery route for this digest.
      {"/api/v1/delivery/packages/%2e%2e/%2e%2e/" + rest + query, false, ""},
      {"/API/v1/delivery/packages/" + rest + query, false, ""},
      {path + "/" + query, false, ""},
      {path.substr(0, path.size() - 64) + query, false, ""},
      {"/api/v1/delivery/packages/?token=" + delivery_token, false, "-"},
      // Without a usable delivery token.
      {path + "?token=", false, ""},
      {path + "?tokens=" + delivery_token, false, ""},
      {path, false, ""},
  };
  std::size_t trusted = 0;
  for (const Row& row : rows) {
    PackageDownload record = download;
    record.url = row.url;
    if (row.sha256 == "-") record.sha256 = "";
    auto stored = state->api.delivery_package(record);
    if (row.trusted) {
      ++trusted;
      ASSERT_TRUE(stored) << row.url << ": " << stored.error();
      EXPECT_EQ(stored->sha256, sha);
      EXPECT_GE(stored->files.size(), 1u);
    } else {
      EXPECT_EQ(stored ? std::string("(fetched)") : stored.error(), "server delivery URL is not trusted") << row.url;
    }
  }
  auto seen = fetched_with(delivery_token);
  ASSERT_EQ(seen.size(), trusted);
  for (const json& r : seen) {
    // Our own serialisation, without the bearer token or version headers.
    EXPECT_EQ(r.at("path"), path);
    for (const auto& [name, value] : r.at("headers").items()) {
      EXPECT_NE(name, "authorization");
      EXPECT_NE(name.rfind("x-norvelta-", 0), 0u) << name;
    }
    EXPECT_EQ(r.at("headers").at("user-agent"), "norvelta/0.2.3");
  }
}

TEST_F(DeliveryStack, MetadataIsCheckedBeforeTheUrl) {
  PackageDownload record = fresh_download();
  record.url = "//evil.example/x";
  record.revision = 0;
  EXPECT_EQ(state->api.delivery_package(record).error(), "server delivery metadata is invalid");
  record.revision = 1;
  record.expires_at = " \t\u3000";
  EXPECT_EQ(state->api.delivery_package(record).error(), "server delivery metadata is invalid");
}

// With the API on its default port, a URL that writes that port out is the
// same origin.
TEST_F(DeliveryStack, AnExplicitDefaultPortIsTheSameOrigin) {
  auto on_default_port = test_support::make_server_state("http://127.0.0.1");
  PackageDownload record = fresh_download();
  record.url = "http://127.0.0.1:80" + record.url;
  auto outcome = on_default_port->api.delivery_package(record);
  ASSERT_FALSE(outcome);  // nothing of ours listens there
  EXPECT_NE(outcome.error(), "server delivery URL is not trusted");
}

TEST_F(DeliveryStack, WhatComesBackIsChecked) {
  struct Row {
    json rule;
    std::string error;
  };
  const std::vector<Row> rows = {
      {{{"kind", "oversize"}, {"bytes", 33554433}}, "server response is too large"},
      {{{"kind", "status"}, {"status", 403}, {"body", {{"message", "delivery link has expired"}}}},
       "norvelta_http_error:403:delivery link has expired"},
      {{{"kind", "status"}, {"status", 200}, {"body", {{"sha256", "UPPER"}, {"files", json::array()}}}},
       "server delivery package digest mismatch"},
      {{{"kind", "status"}, {"status", 200}, {"body", {{"sha256", 1}}}}, "server returned invalid JSON"},
  };
  for (const Row& row : rows) {
    PackageDownload record = fresh_download();
    json rule = row.rule;
    rule["path"] = record.url.substr(0, record.url.find('?'));
    rule["times"] = 1;
    if (rule.contains("body") && rule["body"].value("sha256", json()) == "UPPER") {
      // The document names the requested digest in other letter case.
      std::string upper = record.sha256;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      rule["body"]["sha256"] = upper;
    }
    ASSERT_EQ(http_request(cloud, "POST", "/__control/failures", rule.dump()).status, 201);
    EXPECT_EQ(state->api.delivery_package(record).error(), row.error);
  }
}

// The synced-skill endpoints that skill sync builds on: an upload comes back
// through the list and the download with its delivery. A teammate's account
// is used, so the demo user's synced skills stay as seeded.
TEST_F(DeliveryStack, SyncedSkillRoundTrip) {
  const std::string user_token = devstack_session_token("user_2teammateMarcoRossi001");
  std::random_device random;
  const std::string key = "probe-" + std::to_string(random());
  std::vector<skills::DecodedFile> files = {{"SKILL.md", "---\nname: " + key + "\ndescription: A probe.\n---\n"},
                                            {"notes/a.txt", "alpha"}};
  UploadSkill upload{key, "A probe.", InstallTarget::codebuddy, skills::encode_package_files(files),
                     skills::package_hash(files)};
  ASSERT_TRUE(state->api.upload_skill(user_token, key, upload));

  auto list = state->api.synced_skills(user_token);
  ASSERT_TRUE(list) << list.error();
  bool listed = false;
  for (const SyncedSkill& s : list->skills) listed = listed || (s.skill_key == key && s.sha256 == upload.sha256);
  EXPECT_TRUE(listed);

  auto delivered = state->api.sync_package(user_token, key);
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(delivered->name, key);
  EXPECT_EQ(delivered->sha256, upload.sha256);
  EXPECT_EQ(delivered->install_target, InstallTarget::codebuddy);
  ASSERT_EQ(delivered->files.size(), 2u);
  EXPECT_EQ(delivered->files[1].path, "notes/a.txt");
  EXPECT_EQ(delivered->files[1].data_base64, "YWxwaGE=");

  // Keys go into the path unchanged and the service's refusal comes back as
  // the marker.
  EXPECT_EQ(state->api.sync_package(user_token, "missing-" + key).error(),
            "norvelta_http_error:404:Synced skill not found");
  EXPECT_EQ(state->api.upload_skill("not a token", key, upload).error().rfind("norvelta_http_error:401:", 0), 0u);
}

}  // namespace
}  // namespace norvelta::server
