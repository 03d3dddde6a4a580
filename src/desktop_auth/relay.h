#pragma once
// The relay of the provider SDK's requests from the page to the provider's
// frontend API (routes /clerk and /clerk/...). Any local process can reach
// the loopback port, so the relay serves only paths below /clerk/<secret>,
// a random value of this run that only the interface is given; it accepts
// only the page's own origins (or no Origin at all), answers CORS
// preflights itself, sends the provider the natively kept session cookies
// instead of the page's, and hands the provider's cookies back to the page
// in a form a plain-HTTP loopback origin can hold.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "desktop_auth/loopback_server.h"
#include "desktop_auth/relay_client.h"
#include "desktop_auth/session_cookies.h"

namespace norvelta::desktop_auth {

struct RelayContext {
  const base::Url& frontend_api_url;
  std::string_view secret;  // the first path segment below /clerk
  bool development_server;  // whether the development server's pages are served
  RelayClient& client;
  SessionCookies& session_cookies;
  const std::atomic<bool>& stopping;
  // Told when the session cookies could not be saved: the error text and
  // the credential store's reason. Nothing when unset.
  std::function<void(std::string_view error, std::string_view reason)> session_not_saved = {};
};

// One relayed request, after the service checked its host.
HttpResponse relay_request(const RelayContext& context, const HttpRequest& request, BodyReader& body);

// The provider URL of a request target below /clerk/<secret>: errors
// "Invalid Clerk proxy URL." (also for a missing or wrong secret) and
// "Invalid Clerk proxy path.".
[[nodiscard]] Result<base::Url> clerk_target_url(const base::Url& frontend_api_url, std::string_view target,
                                                 std::string_view secret);

// Whether a request header goes on to the provider (name in any case).
bool should_forward_clerk_request_header(std::string_view name);

// The page's copy of a provider set-cookie value: no Domain, no Secure,
// SameSite=Lax.
std::string browser_cookie(std::string_view set_cookie);

// Adds the CORS headers for `origin` (nothing when there is none).
void apply_cors_headers(HeaderList& headers, const std::optional<std::string>& origin, const HttpRequest& request);

// Whether `origin` is one of the page origins the relay serves: the
// interface's own scheme, and the development server's two forms only in a
// build that loads the interface from it.
bool allowed_renderer_origin(std::string_view origin, bool development_server);

// The cookie rules' view of a URL.
CookieUrl cookie_url(const base::Url& url);

}  // namespace norvelta::desktop_auth
