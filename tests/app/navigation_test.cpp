// The window's navigation lock, decided without a web view.
#include "app/navigation.h"

#include <gtest/gtest.h>

#include <array>

namespace norvelta::app {
namespace {

constexpr std::string_view kOrigin = "norvelta-web://localhost";
constexpr std::array<std::string_view, 2> kFrames = {"https://challenges.example", "https://*.clerk.example"};

TEST(Navigation, KeepsThePageAtItsOriginAndSendsLinksToTheBrowser) {
  using enum NavigationVerdict;
  struct Case {
    std::string_view uri;
    bool new_window, user;
    NavigationVerdict verdict;
  };
  const Case cases[] = {
      {"norvelta-web://localhost/index.html", false, false, allow},
      {"norvelta-web://localhost", false, false, allow},
      {"norvelta-web://localhost/settings?x#y", false, true, allow},
      {"norvelta-web://localhost.evil/index.html", false, false, refuse},
      {"norvelta-web://localhost@evil/", false, false, refuse},
      {"about:blank", false, false, allow},
      // Frames of the sign-in widgets, https only, exact host or subdomain.
      {"https://challenges.example/x", false, false, allow},
      {"https://a.clerk.example/v1", false, false, allow},
      {"https://clerk.example/v1", false, false, refuse},
      {"http://a.clerk.example/", false, false, refuse},
      {"https://a.clerk.example:8443/", false, false, refuse},
      {"https://user@a.clerk.example/", false, false, refuse},
      {"https://evilclerk.example/", false, false, refuse},
      // Script navigations away are refused; links the user follows open
      // in the default browser.
      {"https://example.invalid/", false, false, refuse},
      {"https://example.invalid/", false, true, open_externally},
      {"HTTP://example.invalid/", false, true, open_externally},
      {"mailto:a@example.invalid", false, true, open_externally},
      {"tel:+100", false, true, open_externally},
      {"file:///etc/passwd", false, true, refuse},
      {"javascript:alert(1)", false, true, refuse},
      {"data:text/html,x", false, true, refuse},
      // No second window: its address goes to the browser or nowhere.
      {"https://example.invalid/", true, false, open_externally},
      {"norvelta-web://localhost/index.html", true, true, refuse},
      {"file:///tmp/x", true, true, refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation({c.uri, c.new_window, c.user}, kOrigin, kFrames), c.verdict)
        << c.uri << " new_window=" << c.new_window << " user=" << c.user;
  }
}

// A web process that keeps dying is still reloaded, but never in a tight
// loop: at once the first time, then after a delay that doubles up to its
// cap; a minute without a death starts afresh.
TEST(CrashReloadBackoff, DelaysGrowWhileTheProcessKeepsDying) {
  using namespace std::chrono;
  CrashReloadBackoff backoff;
  auto t = steady_clock::time_point{} + hours(1);
  const long expected[] = {0, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (long delay : expected) {
    t += milliseconds(100);
    EXPECT_EQ(backoff.next_delay(t).count(), delay);
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(backoff.next_delay(t += seconds(59)).count(), 30000);
  EXPECT_EQ(backoff.next_delay(t += seconds(60)).count(), 0);
  EXPECT_EQ(backoff.next_delay(t += seconds(1)).count(), 1000);
}

}  // namespace
}  // namespace norvelta::app
