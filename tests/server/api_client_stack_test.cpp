// The cloud client against the cloud stand-in over a real socket: what the
// interface's first two calls (server status, then the profile) get back.
#include <gtest/gtest.h>

#include "base/json.h"
#include "server/api_client.h"
#include "support/devstack.h"
#include "support/environment.h"

namespace norvelta::server {
namespace {

TEST(ApiClientStack, ReadsTheHealthRecordAndReportsARefusedSession) {
  static const base::MapEnvironment no_variables;
  ApiClientSettings settings;
  settings.origin = test_support::devstack_info().at("cloud");
  settings.environment = &no_variables;
  auto api = ApiClient::create({}, settings);
  ASSERT_TRUE(api) << api.error();

  auto status = api->health();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(base::json::write(*status), R"({"status":"ok","service":"norvelta-cloud"})");

  auto user = api->current_user("not-a-session-token");
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().starts_with("norvelta_http_error:401:Sign-in required")) << user.error();
}

}  // namespace
}  // namespace norvelta::server
