// The HTTP client over TLS, against the sign-in provider stand-in: its
// certificate chains to the development authority only, so the client
// trusts it exactly when it is given that authority.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/http.h"
#include "support/devstack.h"

namespace norvelta::base::http {
namespace {

TEST(HttpClientStack, TrustsTheAuthorityItIsGivenAndNothingElse) {
  auto info = test_support::devstack_info();
  ASSERT_TRUE(info.at("jwksUrl").is_string() && info.at("caFile").is_string());
  const std::string url = info.at("jwksUrl");
  std::ifstream file(info.at("caFile").get<std::string>());
  std::string authority{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(authority.empty());

  auto trusting = Client::create({.user_agent = "norvelta-test", .tls_roots_pem = authority}).value();
  auto answer = trusting->send({.url = url});
  ASSERT_TRUE(answer) << url << ": " << answer.error().detail;
  EXPECT_EQ(answer->status(), 200);
  std::string body;
  for (auto chunk = answer->next_chunk(); chunk && !chunk->empty(); chunk = answer->next_chunk()) body += *chunk;
  EXPECT_NE(body.find("\"keys\""), std::string::npos) << body;

  // With the system's store alone the handshake fails: no connection.
  auto system_store = Client::create({.user_agent = "norvelta-test"}).value();
  auto refused = system_store->send({.url = url});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TransportErrorKind::connect_failed) << refused.error().detail;
}

}  // namespace
}  // namespace norvelta::base::http
