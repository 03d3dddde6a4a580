#pragma once
// Desktop sign-in: the managed state, the running loopback service and the
// commands the interface calls.
//
// The service listens on 127.0.0.1:19886 (and holds [::1]:19886). It
// carries a sign-in made in the default browser back into the window as a
// one-time ticket (/start, /callback), and relays the provider SDK's calls
// to the provider's frontend API (/clerk/<secret>/...), keeping the
// provider's session cookies natively in the user's credential store.
//
// Locks: DesktopAuthState's mutex guards the optional runtime; inside the
// runtime, the pending browser sign-in, the received ticket, the start page
// and the cookie store each have their own mutex. No code holds two of them at once, and
// the cookie store's is never held across network or keychain waits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/locks.h"
#include "base/result.h"
#include "base/url.h"
#include "desktop_auth/loopback_server.h"
#include "desktop_auth/relay_client.h"
#include "desktop_auth/session_cookies.h"

namespace norvelta::platform {
class Opener;
}

namespace norvelta::desktop_auth {

inline constexpr const char* kStateUnavailable = "Desktop authentication state is unavailable";
inline constexpr const char* kRuntimeNotReady = "Desktop authentication runtime is not ready";
inline constexpr const char* kAlreadyConfigured = "Desktop authentication runtime is already configured";
inline constexpr const char* kFrontendInvalid = "Clerk Frontend API URL is invalid";
inline constexpr const char* kFrontendNoHost = "Clerk Frontend API URL is missing a host";
inline constexpr const char* kFrontendUntrusted = "Clerk Frontend API URL is not trusted";
inline constexpr const char* kProxyConfigFailed = "Failed to configure the Clerk proxy: ";
inline constexpr const char* kSignInUrlInvalid = "Desktop browser sign-in URL is invalid";
inline constexpr const char* kSignInUrlUntrusted = "Desktop browser sign-in URL is not trusted";
inline constexpr const char* kOpenBrowserFailed = "Failed to open the default browser: ";
inline constexpr const char* kTicketEvent = "desktop-auth-ticket";
// Sent when the provider's session could not be saved to the credential
// store, so the sign-in will not outlast this run. Payload: {"error": the
// save's error text, "reason": the credential store's own explanation}.
inline constexpr const char* kSessionNotSavedEvent = "desktop-auth-session-not-saved";
inline constexpr std::uint16_t kServicePort = 19886;

// The compiled-in hosts the sign-in trusts.
struct SignInHosts {
  std::string provider_host;  // the product's frontend API host at the provider
  std::string dev_domain;     // the provider's domain of development instances
  std::string web_site_host;  // the product web site (its sign-in page)
  // "https"; "http" only for a web site on a loopback host (the local
  // stand-in), never for a site on the network.
  std::string web_site_scheme = "https";
};

// The hosts of this build (cmake/Settings.cmake).
SignInHosts build_sign_in_hosts();

// The certificates the relay trusts besides the system's in this build
// (the development stand-in's CA in the local profile); empty for none.
std::string build_relay_ca_pem();

// Everything the runtime takes from the application, injected so tests can
// substitute each part.
struct RuntimeServices {
  // Sends an event to every page of the application.
  std::function<void(std::string_view event, std::string payload_json)> emit;
  // The monotonic clock of the sign-in deadline.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Opens the credential item of the session cookies; called once, when the
  // runtime starts (the backend is chosen then).
  std::function<Result<std::unique_ptr<platform::CredentialItem>>()> open_credentials;
  // The wall clock of cookie expiry.
  std::function<UnixSeconds()> wall_now = system_unix_now;
  // Whether this build loads the interface from the development server,
  // whose pages the relay then serves as well.
  bool development_server = false;
  ServerConfig server;
  RelayClientOptions relay;
};

// The record the interface receives from start_desktop_auth_runtime.
struct DesktopAuthRuntimeConfig {
  // "http://127.0.0.1:19886/clerk/<secret>": the relay's base, with the
  // run's secret that every relayed request must carry.
  std::string proxy_url;
};

struct PendingCallback {
  base::Url sign_in_url;  // with the query pair `state`
  std::string state;      // 64 lower-case hexadecimal characters
  // The one-time secret that /start requires besides the state: 128 random
  // bits in hexadecimal. It is written only into the start page, a file that
  // only the person can read; no address in any process's argument vector
  // (which every local user can read) holds it.
  std::string start_secret;
  // The start page (see start_page.h); removed as soon as /start has used it.
  std::filesystem::path start_page;
  // The value of the state cookie: 128 random bits in hexadecimal, given
  // only to the browser whose /start used the start secret. It never
  // appears in an address.
  std::string browser_secret;
  // Set by the first accepted /start: the start page works once.
  bool started = false;
  std::chrono::steady_clock::time_point expires_at;
};

class DesktopAuthRuntime {
 public:
  // Binds the service, loads the session cookies, builds the relay's client
  // and starts serving with `frontend_api_url` as the relay's target.
  [[nodiscard]] static Result<std::shared_ptr<DesktopAuthRuntime>> create(RuntimeServices services,
                                                                          base::Url frontend_api_url);
  ~DesktopAuthRuntime();
  DesktopAuthRuntime(const DesktopAuthRuntime&) = delete;
  DesktopAuthRuntime& operator=(const DesktopAuthRuntime&) = delete;

  const base::Url& frontend_api_url() const { return frontend_api_url_; }
  std::uint16_t port() const { return server_ ? server_->port() : 0; }
  std::string proxy_url() const;
  SessionCookies& session_cookies() { return *session_cookies_; }
  bool guards_ipv6() const { return server_ && server_->guards_ipv6(); }

  // Records a fresh pending sign-in for `sign_in_url` (already checked),
  // writes its start page and gives the page's file: URI. The page of an
  // earlier sign-in is removed.
  [[nodiscard]] Result<std::string> begin_browser_sign_in(const base::Url& sign_in_url);
  [[nodiscard]] Result<std::optional<std::string>> take_ticket();

  // One request of the service (what the server threads call).
  HttpResponse handle(const HttpRequest& request, BodyReader& body);

  // Closes the service and waits for its connections (tests, shutdown);
  // removes the start page that is still there.
  void stop();

  // Test hooks: poison the pending sign-in's or the ticket's lock.
  void poison_pending_for_test() { pending_mutex_.poison_for_test(); }
  void poison_ticket_for_test() { ticket_mutex_.poison_for_test(); }

 private:
  DesktopAuthRuntime() = default;
  bool host_accepted(const HttpRequest& request) const;
  HttpResponse start_handler(const HttpRequest& request);
  HttpResponse callback_handler(const HttpRequest& request);
  HttpResponse clerk_proxy_handler(const HttpRequest& request, BodyReader& body);
  // Removes `path` when it is still the current start page.
  void remove_page(const std::filesystem::path& path);
  void remove_current_page();
  void sweep_pages();

  RuntimeServices services_;
  std::unique_ptr<RelayClient> client_;
  std::shared_ptr<SessionCookies> session_cookies_;
  base::Url frontend_api_url_;
  // 128 random bits in hexadecimal, made when the runtime starts; handed
  // out only in the proxy address.
  std::string relay_secret_;
  base::PoisonableMutex pending_mutex_;
  std::optional<PendingCallback> pending_callback_;
  base::PoisonableMutex ticket_mutex_;
  std::optional<std::string> ticket_;
  // The start page that is on disk, and when its sign-in expires. Its own
  // lock, never held with another; the sweeper thread removes the page once
  // the sign-in has expired, checking once a second by the sign-in's clock.
  std::mutex page_mutex_;
  std::condition_variable page_changed_;
  std::filesystem::path page_;
  std::chrono::steady_clock::time_point page_expires_at_;
  bool sweeper_stopping_ = false;
  std::thread sweeper_;
  std::unique_ptr<LoopbackServer> server_;
  // Set when the service stops, so relayed requests in flight give up.
  std::atomic<bool> stopping_{false};
};

// The managed sign-in state: empty until the first successful
// start_desktop_auth_runtime, then the runtime until the process ends.
class DesktopAuthState {
 public:
  DesktopAuthState() = default;
  ~DesktopAuthState();
  DesktopAuthState(const DesktopAuthState&) = delete;
  DesktopAuthState& operator=(const DesktopAuthState&) = delete;

  // The running runtime, or "Desktop authentication state is unavailable"
  // (poisoned lock) / "Desktop authentication runtime is not ready".
  [[nodiscard]] Result<std::shared_ptr<DesktopAuthRuntime>> configured_runtime() const;

  // Test hook: poisons the lock as a holder that failed would.
  void poison_for_test() { mutex_.poison_for_test(); }

 private:
  friend Result<DesktopAuthRuntimeConfig> start_desktop_auth_runtime(DesktopAuthState&, std::string_view,
                                                                     const SignInHosts&,
                                                                     const std::function<RuntimeServices()>&);
  mutable base::PoisonableMutex mutex_;
  std::shared_ptr<DesktopAuthRuntime> runtime_;
};

// Checks the provider's frontend API URL and gives it normalised
// (scheme https, trusted host, optional port, path "/").
[[nodiscard]] Result<base::Url> validate_frontend_api_url(std::string_view text, const SignInHosts& hosts);

// Starts the service once per state; a later call with the same normalised
// URL answers the same proxy address, one with another URL fails.
// `services` is asked for the runtime's parts only when one is started.
[[nodiscard]] Result<DesktopAuthRuntimeConfig> start_desktop_auth_runtime(
    DesktopAuthState& state, std::string_view frontend_api_url, const SignInHosts& hosts,
    const std::function<RuntimeServices()>& services);

// Checks the web site's sign-in page address, records a pending sign-in
// and opens its start page in the default web browser with `opener`.
[[nodiscard]] Status start_desktop_browser_sign_in(DesktopAuthState& state, std::string_view authentication_url,
                                                   const SignInHosts& hosts, platform::Opener& opener);

// The ticket received by /callback (once), or nothing.
[[nodiscard]] Result<std::optional<std::string>> take_desktop_auth_ticket(DesktopAuthState& state);

// Helpers of the routes, exposed for their tests.
std::optional<std::string> single_query_parameter(std::string_view target, std::string_view key);
std::optional<std::pair<std::string, std::string>> callback_parameters(std::string_view target);  // ticket, state
// The query of /start: exactly one non-empty `state` and at most one
// `secret` (empty when absent); any other pair gives nothing.
std::optional<std::pair<std::string, std::string>> start_parameters(std::string_view target);  // state, secret
std::optional<std::string> read_state_cookie(const HttpRequest& request);
std::string random_hex(std::size_t bytes);
HttpResponse response_with_headers(unsigned status, std::string body, const HeaderList& headers);

}  // namespace norvelta::desktop_auth
