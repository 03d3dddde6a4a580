// The session cookies against a real Secret Service that cannot store them:
// GNOME Keyring without a default collection, as a headless or fresh
// session has it. The save fails, the interface is told with the store's
// reason, and nothing falls back to a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "desktop_auth/desktop_auth_state.h"
#include "desktop_auth/http_fixture.h"
#include "platform/credential_store.h"
#include "support/gui.h"
#include "support/keyring.h"

namespace norvelta::desktop_auth {
namespace {

namespace fs = std::filesystem;

TEST(SessionStorage, AStoreWithoutADefaultCollectionIsReportedAndNothingGoesToAFile) {
  fs::path temp = test_support::use_temp_desktop_folders("session-storage");
  pid_t keyring = test_support::start_locked_keyring(temp / "runtime");
  ASSERT_GT(keyring, 0) << "gnome-keyring-daemon did not start";

  // The provider sets one session cookie.
  ServerConfig provider_config;
  provider_config.port = 0;
  provider_config.guard_ipv6 = false;
  auto provider = LoopbackServer::bind(provider_config);
  ASSERT_TRUE(provider) << provider.error();
  ASSERT_TRUE((*provider)->start([](const HttpRequest&, BodyReader&) {
    return HttpResponse{200, {{"set-cookie", "__client=abc; Path=/; HttpOnly"}}, "{}"};
  }));

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  const fs::path fallback = temp / "data" / "credentials";
  RuntimeServices services;
  services.server.port = 0;
  services.server.guard_ipv6 = false;
  services.emit = [&](std::string_view event, std::string payload) {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(payload));
  };
  services.open_credentials = [&] {
    return platform::open_credential_item(kCredentialService, kCredentialAccount, fallback, std::chrono::seconds(5));
  };
  auto url = base::parse_url("http://127.0.0.1:" + std::to_string((*provider)->port()));
  ASSERT_TRUE(url);
  auto runtime = DesktopAuthRuntime::create(std::move(services), *url);
  ASSERT_TRUE(runtime) << runtime.error();

  const std::string proxy = (*runtime)->proxy_url();
  test_support::RawAnswer answer =
      test_support::exchange((*runtime)->port(),
                             test_support::request_text("GET", proxy.substr(proxy.find("/clerk/")) + "/v1/client",
                                                        "127.0.0.1:" + std::to_string((*runtime)->port())));
  EXPECT_EQ(answer.status, 200);
  (*runtime)->stop();
  (*provider)->stop();

  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "desktop-auth-session-not-saved");
    auto payload = nlohmann::json::parse(events[0].second, nullptr, false);
    EXPECT_EQ(payload["error"], "Clerk session could not be saved to the system credential store");
    ASSERT_TRUE(payload["reason"].is_string());
    EXPECT_FALSE(payload["reason"].get<std::string>().empty());
  }
  // The Secret Service being there, the secret never goes to the file.
  EXPECT_FALSE(fs::exists(fallback));
  test_support::stop_keyring(keyring);
  std::error_code ec;
  fs::remove_all(temp, ec);
}

}  // namespace
}  // namespace norvelta::desktop_auth
