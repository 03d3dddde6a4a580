// The cloud stand-in's packages must pass the application's own package
// validation: its digest and file order have to be computed exactly as
// here, or every install from it fails. Runs against the stand-in over a
// real socket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include "skills/package.h"
#include "support/devstack.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace norvelta::skills {
namespace {

using test_support::devstack_info;
using test_support::devstack_session_token;
using test_support::http_request;

// Turns a JSON answer into the type the validation takes. at() throws on a missing key and value()
// on an unknown target, so a malformed answer fails the test instead of giving a half-filled
// package. The files keep the order they arrived in and stay Base64 text, leaving decoding and
// order to the validation.
RemotePackage read_package(const nlohmann::json& j) {
  RemotePackage p;
  p.slug = j.at("slug");
  p.name = j.at("name");
  p.description = j.at("description");
  p.version = j.at("version");
  p.install_target = read_install_target(j.at("installTarget")).value();
  p.sha256 = j.at("sha256");
  for (const auto& f : j.at("files")) p.files.push_back({f.at("path"), f.at("dataBase64")});
  return p;
}

TEST(PackageStack, EveryCatalogPackageValidatesWithTheListedDigest) {
  const std::string cloud = devstack_info().at("cloud");
  auto list = http_request(cloud, "GET", "/api/v1/catalog");
  ASSERT_EQ(list.status, 200) << list.body;
  auto catalog = nlohmann::json::parse(list.body);
  // An empty catalog would let the loop pass without checking a single package.
  ASSERT_GE(catalog.at("skills").size(), 1u);
  for (const auto& entry : catalog.at("skills")) {
    const std::string slug = entry.at("slug");
    auto answer = http_request(cloud, "GET", "/api/v1/catalog/" + slug + "/package");
    ASSERT_EQ(answer.status, 200) << slug << ": " << answer.body;
    auto validated = validate_remote_package(read_package(nlohmann::json::parse(answer.body)), slug);
    ASSERT_TRUE(validated) << slug << ": " << validated.error();
    // The validation accepts the package against its own digest; this also ties that digest to the
    // one in the listing, which comes from a separate answer.
    EXPECT_EQ(validated->digest, entry.at("sha256").get<std::string>()) << slug;
    // A package with one file would say nothing about the order of files.
    EXPECT_GE(validated->files.size(), 2u) << slug;
  }
}

TEST(PackageStack, MarketPackagesValidateForTheSignedInUser) {
  const std::string cloud = devstack_info().at("cloud");
  const std::string token = devstack_session_token();
  auto page = http_request(cloud, "GET", "/api/v1/market/skills?page=2&pageSize=12", "", token);
  ASSERT_EQ(page.status, 200) << page.body;
  // The parsed document must outlive the loop: a member of a temporary in
  // the range would be destroyed before the loop body runs.
  const auto listing = nlohmann::json::parse(page.body);
  for (const auto& entry : listing.at("skills")) {
    const std::string slug = entry.at("slug");
    auto answer =
        http_request(cloud, "GET",
                     "/api/v1/market/skills/" + entry.at("namespace").get<std::string>() + "/" + slug + "/package", "",
                     token);
    ASSERT_EQ(answer.status, 200) << slug << ": " << answer.body;
    auto validated = validate_remote_package(read_package(nlohmann::json::parse(answer.body)), slug);
    // Does not stop the test, so one bad package does not hide the verdict on those after it.
    EXPECT_TRUE(validated) << slug << ": " << validated.error();
  }
}

// An upload body built here, with paths whose UTF-16 and byte orders
// differ, is accepted by the stand-in (which recomputes the digest) and
// comes back through a delivery link as a package that validates.
TEST(PackageStack, UploadBuiltHereRoundTripsThroughDelivery) {
  const std::string cloud = devstack_info().at("cloud");
  const std::string token = devstack_session_token();
  // The process id keeps the names of runs going on at the same time apart.
  const std::string key = "stack-upload-" + std::to_string(::getpid());
  test_support::TempDir dir;
  std::filesystem::create_directories(dir.path / "notes");
  auto write = [&](const std::string& rel, const std::string& text) { test_support::write_file(dir.path / rel, text); };
  write("SKILL.md", "---\nname: " + key + "\ndescription: Round trip.\n---\n\nBody.\n");
  // U+1F600 is F0 9F 98 80 in bytes but starts with D83D in UTF-16; U+E000 below is EE 80 80 and
  // E000. By bytes U+E000 comes first, by UTF-16 units U+1F600 does, so the two sides agree on the
  // digest only if they sort alike.
  write("notes/\xF0\x9F\x98\x80.md", "astral");
  write("notes/\xEE\x80\x80.md", "private use");
  write("notes/caf\xC3\xA9.md", "accent");
  auto files = collect_local_files(dir.path);
  ASSERT_TRUE(files) << files.error();
  nlohmann::ordered_json body;
  body["name"] = key;
  body["description"] = "Round trip.";
  body["installTarget"] = "agents";
  body["files"] = nlohmann::ordered_json::array();
  for (const auto& f : encode_package_files(*files)) body["files"].push_back(package_file_json(f));
  // Computed from the collected files, not from their Base64 form in the body.
  body["sha256"] = package_hash(*files);

  auto put = http_request(cloud, "PUT", "/api/v1/sync/skills/" + key, body.dump(), token);
  // 201 stands for a new record and 200 for one that was there already, which a process id used
  // again can bring about.
  ASSERT_TRUE(put.status == 201 || put.status == 200) << put.body;
  auto record_answer = http_request(cloud, "GET", "/api/v1/sync/skills/" + key + "/download", "", token);
  ASSERT_EQ(record_answer.status, 200) << record_answer.body;
  auto record = nlohmann::json::parse(record_answer.body);
  EXPECT_EQ(record.at("sha256"), body["sha256"].get<std::string>());
  auto delivered = http_request(cloud, "GET", record.at("url").get<std::string>());  // no bearer token
  ASSERT_EQ(delivered.status, 200) << delivered.body;
  auto stored = nlohmann::json::parse(delivered.body);
  // read_package needs these fields next to the files, so they are filled in from the sync record.
  // The revision is a number there and becomes text, 1 turning into "1".
  stored["slug"] = key;
  stored["name"] = record.at("name");
  stored["description"] = record.at("description");
  stored["version"] = std::to_string(record.at("revision").get<unsigned>());
  stored["installTarget"] = record.at("installTarget");
  auto validated = validate_remote_package(read_package(stored), key);
  ASSERT_TRUE(validated) << validated.error();
  // Must stop the test on a difference, because the loop below indexes both lists with one
  // counter.
  ASSERT_EQ(validated->files.size(), files->size());
  for (std::size_t i = 0; i < files->size(); ++i) {
    // Comparing place by place checks the order of the files too, not just that each of them came
    // back.
    EXPECT_EQ(validated->files[i].path, (*files)[i].path);
    EXPECT_EQ(validated->files[i].bytes, (*files)[i].bytes);
  }
}

TEST(PackageStack, MarketPackageNeedsASessionToken) {
  const std::string cloud = devstack_info().at("cloud");
  // The token argument is left out. The refusal must still be JSON with a text message; parse()
  // throws on any other kind of body.
  auto answer = http_request(cloud, "GET", "/api/v1/market/skills/skillsmith/code-review/package");
  EXPECT_EQ(answer.status, 401);
  EXPECT_TRUE(nlohmann::json::parse(answer.body).at("message").is_string());
}

}  // namespace
}  // namespace norvelta::skills
