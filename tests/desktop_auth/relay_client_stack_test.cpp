// The relay's HTTP client with the certificates this build trusts reaches
// the sign-in provider stand-in over HTTPS (its certificate comes from the
// development CA that the local profile compiles in), and without them it
// refuses the same certificate.
#include "desktop_auth/relay_client.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop_auth/desktop_auth_state.h"
#include "support/devstack.h"

namespace norvelta::desktop_auth {
namespace {

TEST(RelayClientStack, TrustsTheProviderStandInThroughTheBuildsCa) {
  const std::string provider = test_support::devstack_info().at("provider").get<std::string>();
  const RelayRequest request{.method = "GET", .url = provider + "/v1/environment", .headers = {}, .body = {}};

  auto trusted = RelayClient::create({.extra_ca_pem = build_relay_ca_pem()});
  ASSERT_TRUE(trusted) << trusted.error();
  RelayResult answer = (*trusted)->send(request);
  EXPECT_TRUE(answer.complete);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_NE(answer.body.find("\"instance_environment_type\":\"production\""), std::string::npos) << answer.body;

  auto system_only = RelayClient::create({});
  ASSERT_TRUE(system_only) << system_only.error();
  EXPECT_FALSE((*system_only)->send(request).head);
}

}  // namespace
}  // namespace norvelta::desktop_auth
