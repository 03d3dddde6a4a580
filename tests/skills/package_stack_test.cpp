// The cloud stand-in's packages must pass the application's own package
// validation: its digest and file order have to be computed exactly as
// here, or every install from it fails. Runs against the stand-in over a
// real socket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "skills/package.h"
#include "support/devstack.h"

namespace norvelta::skills {
namespace {

using test_support::devstack_info;
using test_support::http_request;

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
  ASSERT_GE(catalog.at("skills").size(), 1u);
  for (const auto& entry : catalog.at("skills")) {
    const std::string slug = entry.at("slug");
    auto answer = http_request(cloud, "GET", "/api/v1/catalog/" + slug + "/package");
    ASSERT_EQ(answer.status, 200) << slug << ": " << answer.body;
    auto validated = validate_remote_package(read_package(nlohmann::json::parse(answer.body)), slug);
    ASSERT_TRUE(validated) << slug << ": " << validated.error();
    EXPECT_EQ(validated->digest, entry.at("sha256").get<std::string>()) << slug;
    EXPECT_GE(validated->files.size(), 2u) << slug;
  }
}

TEST(PackageStack, MarketPackageNeedsASessionToken) {
  const std::string cloud = devstack_info().at("cloud");
  auto answer = http_request(cloud, "GET", "/api/v1/market/skills/skillsmith/code-review/package");
  EXPECT_EQ(answer.status, 401);
  EXPECT_TRUE(nlohmann::json::parse(answer.body).at("message").is_string());
}

}  // namespace
}  // namespace norvelta::skills
