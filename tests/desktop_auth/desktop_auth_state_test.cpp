// The loopback sign-in service over real sockets: starting it, the browser
// sign-in with its state cookie and one-time ticket, and the route rules.
#include "desktop_auth/desktop_auth_state.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/url.h"
#include "desktop_auth/http_fixture.h"
#include "desktop_auth/start_page.h"
#include "platform/opener.h"
#include "support/environment.h"
#include "support/poll.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"

namespace norvelta::desktop_auth {
namespace {

namespace fs = std::filesystem;
using test_support::RawAnswer;
using test_support::request_text;

const SignInHosts kHosts{"clerk.norvelta.test", "accounts.dev", "norvelta.test"};
constexpr std::string_view kSignInPage = "https://norvelta.test/desktop-browser-auth";

struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> sent;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return sent.size();
  }
};

// Reads one answer head from a connection that stays open (the answers
// read this way have no body).
std::string read_head(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

// The value of the state cookie that a set-cookie header sets.
std::string state_cookie_value(std::string_view set_cookie) {
  constexpr std::string_view kName = "norvelta_desktop_auth_state=";
  if (!set_cookie.starts_with(kName)) return {};
  set_cookie.remove_prefix(kName.size());
  return std::string(set_cookie.substr(0, set_cookie.find(';')));
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file a file: URI of the start page names (its names need no
// decoding in these tests).
fs::path page_of(std::string_view uri) {
  EXPECT_TRUE(uri.starts_with("file:///")) << uri;
  return fs::path(std::string(uri.substr(std::string_view("file://").size())));
}

// The address the start page sends the browser on to, read from its
// refresh element as a browser would.
std::string page_address(const std::string& html) {
  constexpr std::string_view kRefresh = "http-equiv=\"refresh\" content=\"0;url=";
  std::size_t at = html.find(kRefresh);
  if (at == std::string::npos) return {};
  at += kRefresh.size();
  std::string address = html.substr(at, html.find('"', at) - at);
  for (std::size_t amp; (amp = address.find("&amp;")) != std::string::npos;) address.replace(amp, 5, "&");
  return address;
}

// The permission bits of `path` (not following a link).
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Whether the server has closed the connection, waiting for that at most
// `limit`.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// The folders of the test's own: the runtime folder is made 0700, as the
// session manager makes it.
struct TestFolders {
  TestFolders() {
    fs::create_directories(temp.path / "home");
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
    env.set("HOME", (temp.path / "home").string());
    env.set("XDG_RUNTIME_DIR", runtime().string());
  }
  fs::path runtime() const { return temp.path / "runtime"; }
  fs::path pages() const { return runtime() / "app.norvelta.desktop" / "sign-in"; }

  test_support::TempDir temp{"sign-in-service"};
  base::MapEnvironment env;
  base::ScopedEnvironment scoped{env};
};

class SignInService : public ::testing::Test {
 protected:
  RuntimeServices services(std::uint16_t port = 0) {
    RuntimeServices s;
    s.emit = [events = events_](std::string_view event, std::string payload) {
      std::lock_guard lock(events->mutex);
      events->sent.emplace_back(std::string(event), std::move(payload));
    };
    s.now = [clock = clock_] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock->load())); };
    s.server.port = port;
    s.server.guard_ipv6 = false;
    return s;
  }

  Result<DesktopAuthRuntimeConfig> start(std::string_view url = "https://clerk.norvelta.test", std::uint16_t port = 0) {
    return start_desktop_auth_runtime(state_, url, kHosts, [&] { return services(port); });
  }

  std::optional<std::string> ticket() {
    auto taken = take_desktop_auth_ticket(state_);
    EXPECT_TRUE(taken) << taken.error();
    return taken ? *taken : std::nullopt;
  }

  std::uint16_t port() { return (*state_.configured_runtime())->port(); }
  std::string host() { return "localhost:" + std::to_string(port()); }

  // Starts a browser sign-in and gives its state value. The browser is
  // handed the start page, which the person's browser reads for the start
  // address (kept in start_targets_).
  std::string begin() {
    auto ok = start_desktop_browser_sign_in(state_, kSignInPage, kHosts, opener_);
    EXPECT_TRUE(ok) << ok.error();
    if (!ok || opener_.browsed().empty()) return {};
    const std::string address = page_address(read_text(page_of(opener_.browsed().back())));
    auto url = base::parse_url(address);
    EXPECT_TRUE(url && url->query) << address;
    if (!url || !url->query) return {};
    std::string state;
    for (const auto& [key, value] : base::parse_form_urlencoded(*url->query)) {
      if (key == "state") state = value;
    }
    start_targets_[state] = address.substr(address.find("/start"));
    return state;
  }

  // The start address (path and query) that the page of `state` holds.
  std::string start_target(const std::string& state) { return start_targets_.at(state); }

  // Opens the start address as the browser does and gives the state
  // cookie it was handed.
  std::string open_start(const std::string& state) {
    RawAnswer started = get(start_target(state));
    EXPECT_EQ(started.status, 302);
    return state_cookie_value(started.header("set-cookie").value_or(""));
  }

  RawAnswer get(std::string_view target, std::string_view extra = "", std::string_view host_value = "") {
    return test_support::exchange(port(), request_text("GET", target, host_value.empty() ? host() : host_value, extra));
  }
  RawAnswer callback(std::string_view token, std::string_view state, std::string_view cookie_state) {
    return get("/callback?token=" + std::string(token) + "&state=" + std::string(state),
               "cookie: norvelta_desktop_auth_state=" + std::string(cookie_state) + "\r\n");
  }

  // Declared first: the folders outlive the service, which removes its
  // pages when it stops.
  TestFolders folders_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<std::atomic<long>> clock_ = std::make_shared<std::atomic<long>>(1000);
  platform::RecordingOpener opener_;
  std::map<std::string, std::string> start_targets_;
  DesktopAuthState state_;
};

TEST(FrontendApiUrl, ValidationTable) {
  struct Case {
    std::string_view input;
    std::string_view result;  // the normalised URL or the error text
  };
  const Case cases[] = {
      {"https://clerk.norvelta.test", "https://clerk.norvelta.test/"},
      {"https://CLERK.norvelta.test/some/path", "https://clerk.norvelta.test/"},
      {"https://clerk.norvelta.test:8443/", "https://clerk.norvelta.test:8443/"},
      {"https://happy-fox-1.accounts.dev", "https://happy-fox-1.accounts.dev/"},
      {"https://accounts.dev", "Clerk Frontend API URL is not trusted"},
      {"https://evilaccounts.dev", "Clerk Frontend API URL is not trusted"},
      {"https://clerk.norvelta.test.evil.example", "Clerk Frontend API URL is not trusted"},
      {"http://clerk.norvelta.test", "Clerk Frontend API URL is not trusted"},
      {"https://user@clerk.norvelta.test", "Clerk Frontend API URL is not trusted"},
      {"https://:pw@clerk.norvelta.test", "Clerk Frontend API URL is not trusted"},
      {"https://clerk.norvelta.test/?a=1", "Clerk Frontend API URL is not trusted"},
      {"https://clerk.norvelta.test/?", "Clerk Frontend API URL is not trusted"},
      {"https://clerk.norvelta.test/#x", "Clerk Frontend API URL is not trusted"},
      {"ftp://clerk.norvelta.test/", "Clerk Frontend API URL is not trusted"},
      {"mailto:someone@norvelta.test", "Clerk Frontend API URL is missing a host"},
      {"not a url", "Clerk Frontend API URL is invalid"},
      {"/clerk", "Clerk Frontend API URL is invalid"},
      {"", "Clerk Frontend API URL is invalid"},
  };
  for (const auto& c : cases) {
    auto url = validate_frontend_api_url(c.input, kHosts);
    EXPECT_EQ(url ? url->href() : url.error(), c.result) << c.input;
  }
}

TEST_F(SignInService, StartsOnceAndComparesTheNormalisedUrl) {
  auto first = start("https://clerk.norvelta.test");
  ASSERT_TRUE(first) << first.error();
  const std::uint16_t bound = port();
  const std::string base = "http://127.0.0.1:" + std::to_string(bound) + "/clerk/";
  ASSERT_TRUE(first->proxy_url.starts_with(base)) << first->proxy_url;
  EXPECT_EQ(first->proxy_url.size(), base.size() + 32);
  // The same origin with another path is the same runtime: nothing is bound again.
  auto again = start("https://clerk.norvelta.test/other/");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->proxy_url, first->proxy_url);
  EXPECT_EQ(port(), bound);
  EXPECT_EQ(start("https://clerk.norvelta.test:444").error(), "Desktop authentication runtime is already configured");
  EXPECT_EQ(start("https://x.accounts.dev").error(), "Desktop authentication runtime is already configured");
  // An invalid URL is refused before the state is looked at.
  EXPECT_EQ(start("http://clerk.norvelta.test").error(), "Clerk Frontend API URL is not trusted");
}

TEST_F(SignInService, TakenPortFailsAndLeavesTheStateEmpty) {
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t taken = ntohs(addr.sin_port);

  EXPECT_EQ(start("https://clerk.norvelta.test", taken).error(),
            "Failed to bind the desktop authentication service: Address already in use (os error 98)");
  EXPECT_EQ(state_.configured_runtime().error(), "Desktop authentication runtime is not ready");
  ::close(holder);
  auto retried = start("https://clerk.norvelta.test", taken);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(port(), taken);
}

TEST_F(SignInService, CommandsBeforeTheRuntimeAndPoisonedLocks) {
  EXPECT_EQ(start_desktop_browser_sign_in(state_, kSignInPage, kHosts, opener_).error(),
            "Desktop authentication runtime is not ready");
  EXPECT_EQ(take_desktop_auth_ticket(state_).error(), "Desktop authentication runtime is not ready");
  ASSERT_TRUE(start());
  EXPECT_EQ(ticket(), std::optional<std::string>());

  auto runtime = *state_.configured_runtime();
  std::string state = begin();
  std::string cookie = open_start(state);
  runtime->poison_ticket_for_test();
  EXPECT_EQ(callback("t", state, cookie).status, 500);
  EXPECT_EQ(callback("t", state, cookie).body, "Desktop authentication callback expired.");  // already taken out
  EXPECT_EQ(take_desktop_auth_ticket(state_).error(), "Desktop authentication state is unavailable");
  runtime->poison_pending_for_test();
  EXPECT_EQ(get("/start?state=" + state).body, "Desktop authentication is unavailable.");
  EXPECT_EQ(start_desktop_browser_sign_in(state_, kSignInPage, kHosts, opener_).error(),
            "Desktop authentication state is unavailable");
  state_.poison_for_test();
  EXPECT_EQ(take_desktop_auth_ticket(state_).error(), "Desktop authentication state is unavailable");
}

TEST_F(SignInService, SignInUrlTable) {
  ASSERT_TRUE(start());
  struct Case {
    std::string_view url;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://norvelta.test/desktop-browser-auth", ""},
      {"https://norvelta.test:8443/desktop-browser-auth", ""},
      {"https://norvelta.test/desktop-browser-auth/", "Desktop browser sign-in URL is not trusted"},
      {"https://norvelta.test/Desktop-Browser-Auth", "Desktop browser sign-in URL is not trusted"},
      {"https://norvelta.test/desktop-browser-auth?x=1", "Desktop browser sign-in URL is not trusted"},
      {"https://norvelta.test/desktop-browser-auth?", "Desktop browser sign-in URL is not trusted"},
      {"https://norvelta.test/desktop-browser-auth#f", "Desktop browser sign-in URL is not trusted"},
      {"https://u:p@norvelta.test/desktop-browser-auth", "Desktop browser sign-in URL is not trusted"},
      {"http://norvelta.test/desktop-browser-auth", "Desktop browser sign-in URL is not trusted"},
      {"https://evil.test/desktop-browser-auth", "Desktop browser sign-in URL is not trusted"},
      {"javascript:alert(1)", "Desktop browser sign-in URL is not trusted"},
      {"nonsense", "Desktop browser sign-in URL is invalid"},
  };
  for (const auto& c : cases) {
    auto ok = start_desktop_browser_sign_in(state_, c.url, kHosts, opener_);
    EXPECT_EQ(ok ? std::string() : ok.error(), c.error) << c.url;
  }
  // A web site on loopback (the local stand-in) is reached over plain http.
  const SignInHosts local{kHosts.provider_host, kHosts.dev_domain, "127.0.0.1", "http"};
  EXPECT_TRUE(start_desktop_browser_sign_in(state_, "http://127.0.0.1:18781/desktop-browser-auth", local, opener_));
  EXPECT_EQ(start_desktop_browser_sign_in(state_, "https://127.0.0.1/desktop-browser-auth", local, opener_).error(),
            "Desktop browser sign-in URL is not trusted");
  opener_.fail_with("No such file or directory (os error 2)");
  EXPECT_EQ(start_desktop_browser_sign_in(state_, kSignInPage, kHosts, opener_).error(),
            "Failed to open the default browser: No such file or directory (os error 2)");
}

TEST_F(SignInService, BrowserSignInHandsOverTheTicketOnce) {
  ASSERT_TRUE(start());
  std::string state = begin();
  EXPECT_EQ(opener_.opened().size(), 0u);
  ASSERT_EQ(opener_.browsed().size(), 1u);
  EXPECT_EQ(state.size(), 64u);
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The page sends the browser to /start with the state and a secret of
  // 128 bits.
  const std::string target = start_target(state);
  const std::string prefix = "/start?state=" + state + "&secret=";
  ASSERT_TRUE(target.starts_with(prefix)) << target;
  const std::string secret = target.substr(prefix.size());
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string html = read_text(page_of(opener_.browsed()[0]));
  EXPECT_EQ(html, start_page_html("http://localhost:" + std::to_string(port()) + target));
  EXPECT_NE(html.find("<script>location.replace(\"http://localhost:" + std::to_string(port()) + target + "\");"),
            std::string::npos)
      << html;

  RawAnswer started = get(target);
  EXPECT_EQ(started.status, 302);
  const std::string cookie = state_cookie_value(started.header("set-cookie").value_or(""));
  EXPECT_EQ(cookie.size(), 32u);
  EXPECT_EQ(cookie.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(started.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"location", std::string(kSignInPage) + "?state=" + state},
                                 {"set-cookie", "norvelta_desktop_auth_state=" + cookie +
                                                    "; HttpOnly; SameSite=Lax; Max-Age=120; Path=/callback"},
                                 {"cache-control", "no-store"},
                                 {"content-length", "32"},
                                 {"connection", "close"},  // the test client asked for it
                             }));
  EXPECT_EQ(started.body, "Redirecting to Norvelta sign-in.");

  RawAnswer done = callback("tkt%2B1+x", state, cookie);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.names(), (std::vector<std::string>{"content-type", "set-cookie", "cache-control",
                                                    "content-security-policy", "content-length", "connection"}));
  EXPECT_EQ(done.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(done.header("set-cookie"),
            "norvelta_desktop_auth_state=; HttpOnly; SameSite=Lax; Max-Age=0; Path=/callback");
  EXPECT_EQ(done.header("content-security-policy"), "default-src 'none'; style-src 'unsafe-inline'");
  EXPECT_NE(done.body.find("<title>Norvelta sign-in complete</title>"), std::string::npos);
  EXPECT_EQ(done.body.find('\n'), std::string::npos);
  ASSERT_EQ(events_->count(), 1u);
  EXPECT_EQ(events_->sent[0], (std::pair<std::string, std::string>{"desktop-auth-ticket", "null"}));

  EXPECT_EQ(ticket(), std::optional<std::string>("tkt+1 x"));
  EXPECT_EQ(ticket(), std::optional<std::string>());
  // The same callback again, and /start after completion: the sign-in is used up.
  RawAnswer replay = callback("tkt", state, cookie);
  EXPECT_EQ(replay.status, 403);
  EXPECT_EQ(replay.body, "Desktop authentication callback expired.");
  EXPECT_EQ(replay.names(),
            (std::vector<std::string>{"content-type", "cache-control", "content-length", "connection"}));
  EXPECT_EQ(replay.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get(target).status, 403);
  EXPECT_EQ(events_->count(), 1u);
}

// The opener's and the browser's argument vectors, which every local user
// can read, hold only the start page's file: URI; the page is 0600 in a
// folder 0700, so nobody else can read the secret in it. What another user
// can see or guess (the URI, the open port, any state value) never starts a
// sign-in, and asking uses nothing up. The page is used up by the first
// /start that brings its secret and goes at once; /callback needs the cookie
// that only that /start handed out.
TEST_F(SignInService, OnlyTheStartPageStartsASignIn) {
  ASSERT_TRUE(start());
  std::string state = begin();
  const std::string uri = opener_.browsed().back();
  const fs::path page = page_of(uri);
  const std::string target = start_target(state);
  const std::string secret = target.substr(target.find("&secret=") + 8);
  EXPECT_EQ(page.parent_path(), folders_.pages());
  EXPECT_EQ(mode_of(page), 0600u);
  EXPECT_EQ(mode_of(folders_.pages()), 0700u);
  EXPECT_EQ(uri.find(state), std::string::npos);
  EXPECT_EQ(uri.find(secret), std::string::npos);

  // Without the secret, or with a wrong one: refused, and nothing used up.
  const std::string wrong = std::string(secret.size() - 1, '0') + (secret.back() == '0' ? "1" : "0");
  const std::string refused[] = {"/start?state=" + state,
                                 "/start?state=" + state + "&secret=", "/start?state=" + state + "&secret=" + wrong,
                                 "/start?state=" + state + "&secret=" + secret.substr(1),
                                 "/start?state=" + std::string(64, 'a') + "&secret=" + secret};
  for (const auto& attempt : refused) {
    RawAnswer answer = get(attempt);
    EXPECT_EQ(answer.status, 403) << attempt;
    EXPECT_EQ(answer.body, "Desktop authentication request expired.");
    EXPECT_EQ(answer.header("set-cookie"), std::nullopt);
  }
  EXPECT_TRUE(fs::exists(page));

  // The person's browser follows the page: the page goes at once.
  const std::string cookie = open_start(state);
  EXPECT_FALSE(fs::exists(page));
  EXPECT_TRUE(fs::is_empty(folders_.pages()));
  EXPECT_NE(cookie, state);
  EXPECT_NE(cookie, secret);
  RawAnswer again = get(target);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.header("set-cookie"), std::nullopt);
  // What anyone but the person's browser could send to /callback.
  const std::string guesses[] = {"", "cookie: norvelta_desktop_auth_state=" + state + "\r\n",
                                 "cookie: norvelta_desktop_auth_state=" + secret + "\r\n",
                                 "cookie: norvelta_desktop_auth_state=\r\n"};
  for (const auto& cookie_header : guesses) {
    RawAnswer stolen = get("/callback?token=theirs&state=" + state, cookie_header);
    EXPECT_EQ(stolen.status, 403) << cookie_header;
    EXPECT_EQ(stolen.body, "Desktop authentication callback expired.");
  }
  EXPECT_EQ(events_->count(), 0u);
  EXPECT_EQ(ticket(), std::nullopt);

  EXPECT_EQ(callback("mine", state, cookie).status, 200);
  EXPECT_EQ(ticket(), std::optional<std::string>("mine"));
}

// The page lives no longer than its sign-in: a newer sign-in removes it, so
// does the deadline (by the sign-in's own clock) and the end of the service.
TEST_F(SignInService, TheStartPageGoesWithItsSignIn) {
  ASSERT_TRUE(start());
  begin();
  const fs::path first = page_of(opener_.browsed().back());
  begin();
  const fs::path second = page_of(opener_.browsed().back());
  EXPECT_NE(first, second);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));

  clock_->fetch_add(119);
  EXPECT_TRUE(fs::exists(second));
  clock_->fetch_add(1);
  EXPECT_TRUE(test_support::poll_until([&] { return !fs::exists(second); }, std::chrono::seconds(10)));

  begin();
  const fs::path third = page_of(opener_.browsed().back());
  EXPECT_TRUE(fs::exists(third));
  (*state_.configured_runtime())->stop();
  EXPECT_FALSE(fs::exists(third));
  EXPECT_TRUE(fs::is_empty(folders_.pages()));
}

TEST_F(SignInService, RefusedCallbacksLeaveThePendingSignIn) {
  ASSERT_TRUE(start());
  std::string older = begin();
  std::string state = begin();  // replaces the first
  EXPECT_EQ(get(start_target(older)).body, "Desktop authentication request expired.");
  EXPECT_EQ(callback("t", older, older).status, 403);
  const std::string secret = open_start(state);
  struct Case {
    std::string target;
    std::string cookie_header;
    int status;
  };
  const std::string cookie = "cookie: norvelta_desktop_auth_state=" + secret + "\r\n";
  const Case cases[] = {
      {"/callback?token=t&state=" + state, "", 403},                                   // no cookie
      {"/callback?token=t&state=" + state, "cookie: norvelta_desktop_auth_state=x\r\n", 403},
      {"/callback?token=t&state=" + older, cookie, 403},                               // query state differs
      {"/callback?token=t&state=" + state, cookie.substr(0, cookie.size() - 2) + ";\r\n", 403},
      {"/callback?token=t", cookie, 400},
      {"/callback?token=t&state=" + state + "&x=1", cookie, 400},
      {"/callback?token=t&token=t&state=" + state, cookie, 400},
      {"/callback?token=&state=" + state, cookie, 400},
      {"/callback?token=t&state=", cookie, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.target, c.cookie_header).status, c.status) << c.target;
  EXPECT_EQ(callback("t", state, secret).status, 200);
}

TEST_F(SignInService, DeadlineIsOneHundredTwentySeconds) {
  ASSERT_TRUE(start());
  std::string state = begin();
  clock_->fetch_add(119);
  std::string cookie = open_start(state);
  clock_->fetch_add(1);
  EXPECT_EQ(callback("t", state, cookie).status, 403);
  std::string unopened = begin();
  clock_->fetch_add(120);
  EXPECT_EQ(get(start_target(unopened)).status, 403);
  // A fresh sign-in replaces the expired one.
  std::string fresh = begin();
  EXPECT_EQ(callback("t", fresh, open_start(fresh)).status, 200);
}

TEST_F(SignInService, TwoSimultaneousCallbacksAcceptOne) {
  ASSERT_TRUE(start());
  for (int round = 0; round < 5; ++round) {
    std::string state = begin();
    std::string cookie = open_start(state);
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        int status = callback("t" + std::to_string(i), state, cookie).status;
        (status == 200 ? ok : refused)++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(refused.load(), 3);
  }
}

TEST_F(SignInService, TicketLengthLimit) {
  ASSERT_TRUE(start());
  auto encoded = [](std::size_t bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) out += "%41";
    return out;
  };
  std::string state = begin();
  std::string cookie = open_start(state);
  EXPECT_EQ(callback(encoded(12001), state, cookie).status, 400);
  RawAnswer accepted = callback(encoded(12000), state, cookie);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(ticket(), std::optional<std::string>(std::string(12000, 'A')));
}

TEST_F(SignInService, RoutesHostsAndMethods) {
  ASSERT_TRUE(start());
  std::string state = begin();
  const std::string p = std::to_string(port());
  const std::string full = start_target(state);
  const std::string secret = full.substr(full.find("&secret=") + 8);
  struct Case {
    std::string method, target, host;
    int status;
    std::string body;
  };
  // In order: the refused ones first, as the accepted /start uses the page up.
  const Case cases[] = {
      {"GET", "/favicon.ico", "localhost:" + p, 404, ""},
      {"GET", "/start/", "localhost:" + p, 404, ""},
      {"POST", full, "localhost:" + p, 405, ""},
      {"DELETE", "/callback", "localhost:" + p, 405, ""},
      {"GET", full, "LOCALHOST:" + p, 400, "Invalid desktop authentication request."},
      {"GET", full, "localhost:1", 400, "Invalid desktop authentication request."},
      {"GET", full, "", 400, "Invalid desktop authentication request."},
      {"GET", "/start", "localhost:" + p, 400, "Invalid desktop authentication request."},
      {"GET", "/start?state=", "localhost:" + p, 400, "Invalid desktop authentication request."},
      {"GET", "/start?state=&secret=" + secret, "localhost:" + p, 400, "Invalid desktop authentication request."},
      {"GET", "/start?secret=" + secret, "localhost:" + p, 400, "Invalid desktop authentication request."},
      {"GET", "/start?state=" + state + "&state=" + state, "localhost:" + p, 400,
       "Invalid desktop authentication request."},
      {"GET", full + "&secret=" + secret, "localhost:" + p, 400, "Invalid desktop authentication request."},
      {"GET", full + "&x=1", "localhost:" + p, 400, "Invalid desktop authentication request."},
      {"GET", "/start?state=" + state, "localhost:" + p, 403, "Desktop authentication request expired."},
      {"GET", "/start?secret=" + secret + "&state=" + state, "127.0.0.1:" + p, 302, "Redirecting to Norvelta sign-in."},
      {"GET", full, "localhost:" + p, 403, "Desktop authentication request expired."},
      {"GET", "/callback?token=t&state=" + state, "[::1]:" + p, 400, "Invalid desktop authentication callback."},
  };
  for (const auto& c : cases) {
    RawAnswer answer = test_support::exchange(port(), request_text(c.method, c.target, c.host));
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << " " << c.host;
    EXPECT_EQ(answer.body, c.body) << c.target;
  }
  // HEAD runs the GET handler and leaves the body out.
  state = begin();
  RawAnswer head = test_support::exchange(port(), request_text("HEAD", start_target(state), "localhost:" + p));
  EXPECT_EQ(head.status, 302);
  EXPECT_EQ(head.header("content-length"), "32");
  EXPECT_EQ(head.body, "");
}

// Every place of the service held by idle connections (ones that sent a
// byte of a head and stopped, and kept-alive ones between requests): the
// browser's /start and /callback still get their answers, each in the
// place of an idle holder, the kept-alive ones first, least recently used
// first.
TEST_F(SignInService, IdleHoldersDoNotLockOutTheSignIn) {
  ASSERT_TRUE(start());
  std::string state = begin();
  const std::size_t places = ServerConfig{}.max_connections;
  std::vector<int> partial, kept_alive;
  for (std::size_t i = 0; i < places / 2; ++i) {
    int fd = test_support::connect_loopback(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test_support::write_all(fd, "G"));
    partial.push_back(fd);
  }
  for (std::size_t i = partial.size(); i < places; ++i) {
    int fd = test_support::connect_loopback(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test_support::write_all(fd, "GET /favicon.ico HTTP/1.1\r\nhost: " + host() + "\r\n\r\n"));
    ASSERT_TRUE(read_head(fd).starts_with("HTTP/1.1 404")) << i;
    kept_alive.push_back(fd);
  }

  // The browser keeps its connection after /start, so /callback needs a
  // place of its own. Each read waits at most ten seconds.
  int browser = test_support::connect_loopback(port());
  ASSERT_GE(browser, 0);
  ASSERT_TRUE(
      test_support::write_all(browser, "GET " + start_target(state) + " HTTP/1.1\r\nhost: " + host() + "\r\n\r\n"));
  std::string started = read_head(browser);
  EXPECT_TRUE(started.starts_with("HTTP/1.1 302"));
  std::size_t cookie_at = started.find("norvelta_desktop_auth_state=");
  ASSERT_NE(cookie_at, std::string::npos);
  RawAnswer done = callback("tkt", state, state_cookie_value(std::string_view(started).substr(cookie_at)));
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(ticket(), std::optional<std::string>("tkt"));

  EXPECT_TRUE(closed_within(kept_alive[0], std::chrono::seconds(10)));
  EXPECT_TRUE(closed_within(kept_alive[1], std::chrono::seconds(10)));
  for (std::size_t i = 2; i < kept_alive.size(); ++i) {
    EXPECT_FALSE(closed_within(kept_alive[i], std::chrono::milliseconds(0))) << "kept-alive " << i;
  }
  for (std::size_t i = 0; i < partial.size(); ++i) {
    EXPECT_FALSE(closed_within(partial[i], std::chrono::milliseconds(0))) << "partial " << i;
  }
  ::close(browser);
  for (int fd : kept_alive) ::close(fd);
  for (int fd : partial) ::close(fd);
}

// Where the start page goes: the runtime folder when it is usable, else the
// cache folder; the innermost folder is made (or corrected to) 0700 and
// never reached through a link; pages that an ended run left behind go.
TEST(StartPageFile, FolderTable) {
  struct Case {
    std::string name;
    std::optional<std::string> runtime;  // XDG_RUNTIME_DIR below the test folder ("" for the folder itself)
    std::function<void(const fs::path& temp)> prepare;
    std::string expected_folder;  // below the test folder
  };
  const std::string in_runtime = "runtime/app.norvelta.desktop/sign-in";
  const std::string in_cache = "home/.cache/app.norvelta.desktop/sign-in";
  const Case cases[] = {
      {"runtime folder", "runtime", nullptr, in_runtime},
      {"no runtime folder", std::nullopt, nullptr, in_cache},
      {"relative runtime folder", "relative", nullptr, in_cache},
      {"missing runtime folder", "missing", nullptr, in_cache},
      {"loose folder corrected", "runtime",
       [](const fs::path& temp) {
         fs::create_directories(temp / "runtime/app.norvelta.desktop/sign-in");
         fs::permissions(temp / "runtime/app.norvelta.desktop/sign-in", fs::perms::all);
       },
       in_runtime},
      {"folder that is a link", "runtime",
       [](const fs::path& temp) {
         fs::create_directories(temp / "runtime/app.norvelta.desktop");
         fs::create_directories(temp / "elsewhere");
         fs::create_directory_symlink(temp / "elsewhere", temp / "runtime/app.norvelta.desktop/sign-in");
       },
       in_cache},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir temp("start-page");
    fs::create_directories(temp.path / "home");
    fs::create_directories(temp.path / "runtime");
    base::MapEnvironment env;
    env.set("HOME", (temp.path / "home").string());
    if (c.runtime) env.set("XDG_RUNTIME_DIR", c.runtime == "relative" ? "runtime" : (temp.path / *c.runtime).string());
    base::ScopedEnvironment scoped(env);
    if (c.prepare) c.prepare(temp.path);

    auto page = write_start_page("<p>page</p>", 120);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->path.parent_path(), temp.path / c.expected_folder);
    EXPECT_EQ(page->uri, "file://" + page->path.string());
    EXPECT_EQ(read_text(page->path), "<p>page</p>");
    EXPECT_EQ(mode_of(page->path), 0600u);
    EXPECT_EQ(mode_of(temp.path / c.expected_folder), 0700u);
    if (fs::exists(temp.path / "elsewhere")) {
      EXPECT_TRUE(fs::is_empty(temp.path / "elsewhere"));
    }
    remove_start_page(page->path);
    EXPECT_FALSE(fs::exists(page->path));
  }
}

TEST(StartPageFile, PagesLeftByAnEndedRunGo) {
  test_support::TempDir temp("start-page");
  base::MapEnvironment env;
  env.set("HOME", temp.path.string());
  env.set("XDG_RUNTIME_DIR", temp.path.string());
  base::ScopedEnvironment scoped(env);
  const fs::path folder = temp.path / "app.norvelta.desktop" / "sign-in";
  fs::create_directories(folder);
  const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(121);
  for (const char* name : {"sign-in-0011223344556677.html", "sign-in-fresh.html", "notes.txt"}) {
    std::ofstream(folder / name) << "x";
  }
  fs::last_write_time(folder / "sign-in-0011223344556677.html", old);
  fs::last_write_time(folder / "notes.txt", old);
  auto page = write_start_page("<p>page</p>", 120);
  ASSERT_TRUE(page) << page.error();
  EXPECT_FALSE(fs::exists(folder / "sign-in-0011223344556677.html"));
  EXPECT_TRUE(fs::exists(folder / "sign-in-fresh.html"));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_TRUE(fs::exists(page->path));
  EXPECT_EQ(page->path.filename().string().size(), std::string("sign-in-0011223344556677.html").size());
}

TEST(SignInHelpers, QueryAndCookieTables) {
  struct QueryCase {
    std::string_view target;
    std::optional<std::string> state;
  };
  const QueryCase queries[] = {
      {"/start?state=abc", "abc"},
      {"/start?state=a+b%21", "a b!"},
      {"/start?state=", std::nullopt},
      {"/start", std::nullopt},
      {"/start?", std::nullopt},
      {"/start?State=abc", std::nullopt},
      {"/start?state=a&other=b", std::nullopt},
      {"/start?state=a&&", "a"},  // empty pieces are no pairs
  };
  for (const auto& c : queries) EXPECT_EQ(single_query_parameter(c.target, "state"), c.state) << c.target;

  using Pair = std::pair<std::string, std::string>;
  struct StartCase {
    std::string_view target;
    std::optional<Pair> parameters;  // state, secret
  };
  const StartCase starts[] = {
      {"/start?state=s&secret=k", Pair{"s", "k"}},
      {"/start?secret=k&state=s", Pair{"s", "k"}},
      {"/start?state=s", Pair{"s", ""}},
      {"/start?state=s&secret=", Pair{"s", ""}},
      {"/start?state=&secret=k", std::nullopt},
      {"/start?secret=k", std::nullopt},
      {"/start?state=s&secret=k&secret=k", std::nullopt},
      {"/start?state=s&state=s", std::nullopt},
      {"/start?state=s&Secret=k", std::nullopt},
      {"/start", std::nullopt},
  };
  for (const auto& c : starts) EXPECT_EQ(start_parameters(c.target), c.parameters) << c.target;

  EXPECT_EQ(callback_parameters("/callback?state=s&token=t"), (Pair{"t", "s"}));
  EXPECT_EQ(callback_parameters("/callback?token=t"), std::nullopt);
  EXPECT_EQ(callback_parameters("/callback?token=t&state=s&state=s"), std::nullopt);

  struct CookieCase {
    std::string_view header;
    std::optional<std::string> value;
  };
  const CookieCase cookies[] = {
      {"norvelta_desktop_auth_state=v", "v"},
      {"a=1; norvelta_desktop_auth_state=v ; b=2", "v"},
      {"norvelta_desktop_auth_state=", ""},
      {"norvelta_desktop_auth_state=v;", std::nullopt},
      {"a; norvelta_desktop_auth_state=v", std::nullopt},
      {"norvelta_desktop_auth_state=v; norvelta_desktop_auth_state=v", std::nullopt},
      {"Norvelta_desktop_auth_state=v", std::nullopt},
      {"norvelta_desktop_auth_state=v\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cookies) {
    HttpRequest request;
    request.headers = {{"Cookie", std::string(c.header)}, {"cookie", "norvelta_desktop_auth_state=second"}};
    EXPECT_EQ(read_state_cookie(request), c.value) << c.header;
  }
}

TEST(LoopbackServer, GuardsTheIpv6Loopback) {
  ServerConfig config;
  config.port = 0;
  auto server = LoopbackServer::bind(config);
  ASSERT_TRUE(server) << server.error();
  if (!(*server)->guards_ipv6()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ASSERT_TRUE((*server)->start([](const HttpRequest& request, BodyReader&) {
    return HttpResponse{200, {}, request.target};
  }));
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons((*server)->port());
  addr.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  test_support::write_all(fd, request_text("GET", "/v6", "localhost"));
  RawAnswer answer = test_support::parse_answer(test_support::read_to_end(fd));
  ::close(fd);
  EXPECT_EQ(answer.body, "/v6");
}

// A server on a free IPv4 loopback port, serving `handler`.
std::unique_ptr<LoopbackServer> started_server(ServerConfig config, RequestHandler handler) {
  config.port = 0;
  config.guard_ipv6 = false;
  auto server = LoopbackServer::bind(config);
  if (!server) {
    ADD_FAILURE() << server.error();
    return nullptr;
  }
  if (auto started = (*server)->start(std::move(handler)); !started) {
    ADD_FAILURE() << started.error();
    return nullptr;
  }
  return std::move(*server);
}

TEST(LoopbackServer, HeaderLimitAndIdleConnections) {
  ServerConfig config;
  config.idle_timeout = std::chrono::milliseconds(200);
  auto server = started_server(config, [](const HttpRequest&, BodyReader&) { return HttpResponse{200, {}, "ok"}; });
  ASSERT_TRUE(server);
  const std::uint16_t port = server->port();
  EXPECT_EQ(test_support::exchange(port, request_text("GET", "/" + std::string(60000, 'a'), "h")).status, 200);
  EXPECT_EQ(test_support::exchange(port, request_text("GET", "/" + std::string(70000, 'a'), "h")).status, 431);
  // A connection that sends nothing is closed by the server.
  int fd = test_support::connect_loopback(port);
  EXPECT_EQ(test_support::read_to_end(fd), "");
  ::close(fd);
  // stop() returns with a connection still open.
  int open_fd = test_support::connect_loopback(port);
  server->stop();
  ::close(open_fd);
}

// A request head must arrive in full within the head time-out however
// slowly it trickles in, and a kept-alive connection waits no longer for
// its next request; a body may take longer.
TEST(LoopbackServer, RequestHeadsHaveTheirOwnTimeOut) {
  ServerConfig config;
  config.head_timeout = std::chrono::milliseconds(300);
  auto server = started_server(config, [](const HttpRequest&, BodyReader& body) {
    return HttpResponse{200, {}, body.read().value_or("unreadable")};
  });
  ASSERT_TRUE(server);
  const std::uint16_t port = server->port();

  int trickle = test_support::connect_loopback(port);
  const std::string head = "GET / HTTP/1.1\r\nhost: h\r\nx-slow: " + std::string(167, 'a');
  bool closed = false;
  for (std::size_t i = 0; i < head.size() && !closed; ++i) {
    if (!test_support::write_all(trickle, head.substr(i, 1))) break;
    closed = closed_within(trickle, std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed) << "a head trickling in byte by byte was still awaited after ten seconds";
  ::close(trickle);

  int kept = test_support::connect_loopback(port);
  ASSERT_TRUE(test_support::write_all(kept, "GET / HTTP/1.1\r\nhost: h\r\n\r\n"));
  EXPECT_TRUE(read_head(kept).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(closed_within(kept, std::chrono::seconds(10)));
  ::close(kept);

  int slow_body = test_support::connect_loopback(port);
  ASSERT_TRUE(test_support::write_all(slow_body,
                                      "POST / HTTP/1.1\r\nhost: h\r\ncontent-length: 4\r\nconnection: close\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_TRUE(test_support::write_all(slow_body, "body"));
  RawAnswer answer = test_support::parse_answer(test_support::read_to_end(slow_body));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "body");
  ::close(slow_body);
}

// Clients that pipeline requests and never read the answers: each place
// ends up blocked in a write, which lasts no longer than a request head may
// take, so the browser's /start soon finds a place again. The answers here
// are large so that a few requests fill the socket buffers that many tiny
// answers would fill in the same way.
TEST(LoopbackServer, ClientsThatNeverReadDoNotLockOutTheSignIn) {
  ServerConfig config;
  config.head_timeout = std::chrono::seconds(1);
  std::mutex mutex;
  std::condition_variable seen_all;
  std::set<std::string> clients;
  std::size_t served = 0;
  const std::string page(256 * 1024, 'x');
  auto server = started_server(config, [&](const HttpRequest& request, BodyReader&) {
    if (request.target == "/start") return HttpResponse{302, {{"location", "https://norvelta.test/"}}, ""};
    std::lock_guard lock(mutex);
    if (const std::string* client = request.first("x-client")) clients.insert(*client);
    if (clients.size() == config.max_connections) seen_all.notify_all();
    ++served;
    return HttpResponse{200, {}, page};
  });
  ASSERT_TRUE(server);
  const std::uint16_t port = server->port();

  std::vector<int> pipelining;
  for (std::size_t i = 0; i < config.max_connections; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string requests;
    for (int n = 0; n < 256; ++n)
      requests += "GET /page HTTP/1.1\r\nhost: h\r\nx-client: " + std::to_string(i) + "\r\n\r\n";
    ASSERT_TRUE(test_support::write_all(fd, requests));
    pipelining.push_back(fd);
  }
  // Every client has been served at least once (none is still waiting for
  // its first request head, whose place a newcomer could always take), and
  // the answers have stopped: the socket buffers are full and every place
  // is blocked in a write.
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(seen_all.wait_for(lock, std::chrono::seconds(30), [&] { return clients.size() == pipelining.size(); }));
    for (std::size_t before = 0; served != before;) {
      before = served;
      seen_all.wait_for(lock, std::chrono::seconds(2), [] { return false; });
    }
  }

  // The browser tries again while it is refused, for a generous while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int status = 0;
  while (status != 302 && std::chrono::steady_clock::now() < deadline) {
    status = test_support::exchange(port, request_text("GET", "/start", "h")).status;
    if (status != 302) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 302);
  for (int fd : pipelining) ::close(fd);
}

// A connection carries a bounded number of requests; the last answer
// closes it.
TEST(LoopbackServer, AConnectionCarriesABoundedNumberOfRequests) {
  ServerConfig config;
  config.max_requests_per_connection = 3;
  auto server = started_server(config, [](const HttpRequest&, BodyReader&) { return HttpResponse{200, {}, "ok"}; });
  ASSERT_TRUE(server);
  int fd = test_support::connect_loopback(server->port());
  std::string requests;
  for (int n = 0; n < 5; ++n) requests += "GET / HTTP/1.1\r\nhost: h\r\n\r\n";
  ASSERT_TRUE(test_support::write_all(fd, requests));
  const std::string answers = test_support::read_to_end(fd);  // ends when the server closes
  ::close(fd);
  std::size_t count = 0;
  for (std::size_t at = answers.find("HTTP/1.1 200"); at != std::string::npos;
       at = answers.find("HTTP/1.1 200", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u);
  EXPECT_NE(answers.rfind("Connection: close"), std::string::npos);
}

// A request being handled keeps its place: when every place is busy, a
// new connection is the one closed.
TEST(LoopbackServer, BusyConnectionsKeepTheirPlaces) {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  bool release = false;
  ServerConfig config;
  config.max_connections = 2;
  auto server = started_server(config, [&](const HttpRequest&, BodyReader&) {
    std::unique_lock lock(mutex);
    ++running;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return HttpResponse{200, {}, "done"};
  });
  ASSERT_TRUE(server);
  const std::uint16_t port = server->port();
  int busy[2];
  for (int& fd : busy) {
    fd = test_support::connect_loopback(port);
    ASSERT_TRUE(test_support::write_all(fd, request_text("GET", "/", "h")));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == 2; }));
  }
  EXPECT_EQ(test_support::exchange(port, request_text("GET", "/", "h")).received, false);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (int fd : busy) {
    EXPECT_EQ(test_support::parse_answer(test_support::read_to_end(fd)).body, "done");
    ::close(fd);
  }
}

}  // namespace
}  // namespace norvelta::desktop_auth
