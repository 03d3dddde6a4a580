/*
 * Signs a person in through their web browser with the help of an HTTP server on this machine.
 * Starting a sign-in records its random values in a pending entry and opens a local page that
 * leads to /start, which spends the page's secret, hands the browser a cookie and redirects it to
 * the web site. The browser's return to /callback must match that same entry and leaves a ticket
 * for the program to take, while requests under /clerk pass to the relay. The pending entry, the
 * ticket and the page file each have a mutex of their own, and a sweeper thread deletes a page
 * whose time is over.
 */
#include "desktop_auth/desktop_auth_state.h"

#include <sys/random.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "desktop_auth/relay.h"
#include "desktop_auth/start_page.h"
#include "norvelta/build_config.h"
#include "platform/opener.h"

namespace norvelta::desktop_auth {

namespace {

constexpr std::string_view kStateCookieName = "norvelta_desktop_auth_state";
constexpr std::string_view kSignInPath = "/desktop-browser-auth";
// Lets the URL parser read a bare request target such as "/start?state=a", which has no origin of
// its own. Only the query of the result is used, so nothing connects to this address.
constexpr std::string_view kQueryBase = "http://localhost:19886";
// Limits the pending entry and the start page alike. The cookie set in start_handler carries the
// same 120 seconds as a literal, so a change here belongs there too.
constexpr auto kSignInLifetime = std::chrono::seconds(120);
// Counted in bytes on the parsed value: a token of 12000 bytes passes and one of 12001 is refused.
constexpr std::size_t kTicketLimit = 12000;

constexpr const char* kInvalidRequest = "Invalid desktop authentication request.";
constexpr const char* kInvalidCallback = "Invalid desktop authentication callback.";
constexpr const char* kStartUnavailable = "Desktop authentication is unavailable.";
constexpr const char* kRequestExpired = "Desktop authentication request expired.";
constexpr const char* kCallbackExpired = "Desktop authentication callback expired.";
constexpr const char* kCompletionFailed = "Norvelta could not complete sign-in.";

constexpr std::string_view kCompletionPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Norvelta sign-in complete</title>"
    "<main style=\"font-family:-apple-system,BlinkMacSystemFont,sans-serif;max-width:520px;margin:12vh auto;"
    "padding:32px\"><h1>Sign-in complete</h1><p>You can close this tab and return to Norvelta.</p></main>";

// Lax rather than Strict, because the browser comes back to /callback by a navigation from another
// site and Strict would withhold the cookie there. The path keeps it out of requests to /start and
// /clerk. An empty value with a max_age of 0 makes the browser delete it.
std::string state_cookie(std::string_view value, int max_age) {
  return std::string(kStateCookieName) + "=" + std::string(value) +
         "; HttpOnly; SameSite=Lax; Max-Age=" + std::to_string(max_age) + "; Path=/callback";
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Serves only to choose the error text for an address the parser refused.
// validate_frontend_api_url tells all three apart, while check_sign_in_url treats both kinds of
// other scheme alike.
enum class Unparsed { invalid, other_scheme_with_host, other_scheme_without_host };

// Our URL parser reads http and https only. A text that is a URL of
// another scheme is sorted here the way a general parser would see it:
// with an authority ("ftp://host/") it has a host, otherwise ("mailto:x",
// "file:///x") it has none.
Unparsed classify_unparsed(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return Unparsed::invalid;
  // A scheme starts with a letter, though is_scheme_char also takes digits and signs for the later
  // places, so "1a:x" is invalid and "a1:x" is not.
  if (!((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) return Unparsed::invalid;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(text[i])) return Unparsed::invalid;
  }
  std::string scheme(text.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The parser does read these two schemes, so a text of this kind arrives here only because the
  // rest of it is malformed.
  if (scheme == "http" || scheme == "https") return Unparsed::invalid;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return Unparsed::other_scheme_without_host;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A bracketed IPv6 address has colons inside it, so it is left whole; only whether anything
  // remains matters below.
  if (std::size_t port = authority.rfind(':'); port != std::string_view::npos && !authority.starts_with('[')) {
    authority = authority.substr(0, port);
  }
  return authority.empty() ? Unparsed::other_scheme_without_host : Unparsed::other_scheme_with_host;
}

// no-store keeps the browser from answering a later request with a stored refusal, as the right
// answer changes with the pending sign-in.
HttpResponse plain(unsigned status, std::string_view text) {
  return response_with_headers(status, std::string(text),
                               {{"content-type", "text/plain; charset=utf-8"}, {"cache-control", "no-store"}});
}

// Compares a received secret with the expected one in time that depends
// only on their lengths, so the answer's timing tells nothing of its bytes.
bool equal_secrets(std::string_view received, std::string_view expected) {
  if (received.size() != expected.size()) return false;
  // Collects the differing bits of all bytes instead of returning at the first mismatch: 'b'
  // against 'c' adds 0x62 ^ 0x63 = 1, and no later byte can clear it. The length test above also
  // keeps both indexes in range.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(received[i] ^ expected[i]);
  }
  return difference == 0;
}

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// An unparsable target, a missing query and an empty one all give an empty list, which the
// parameter readers below refuse because each needs at least one pair.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view target) {
  auto url = base::parse_url(std::string(kQueryBase) + std::string(target));
  if (!url) return {};
  if (!url->query) return {};
  return base::parse_form_urlencoded(*url->query);
}

// The path of a raw request target, for routing: origin form up to the
// query; absolute form after its authority.
std::string_view route_path(std::string_view target) {
  if (!target.starts_with('/')) {
    std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return target;
    std::size_t path_start = target.find('/', scheme_end + 3);
    if (path_start == std::string_view::npos) return "/";
    target.remove_prefix(path_start);
  }
  return target.substr(0, target.find('?'));
}

}  // namespace

SignInHosts build_sign_in_hosts() {
  SignInHosts hosts;
  hosts.provider_host = std::string(build_config::kSignInHost);
  hosts.dev_domain = std::string(build_config::kSignInDevDomain);
  if (auto site = base::parse_url(build_config::kWebSiteOrigin); site && site->host) {
    hosts.web_site_host = *site->host;
    const std::string& host = *site->host;
    // Plain http is accepted only for a site on this machine. Any other http origin leaves the
    // scheme at its default, and check_sign_in_url compares against that value.
    if (site->scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]")) {
      hosts.web_site_scheme = "http";
    }
  }
  return hosts;
}

std::string build_relay_ca_pem() { return std::string(build_config::kSignInCaPem); }

// ---- helpers of the routes -------------------------------------------------

HttpResponse response_with_headers(unsigned status, std::string body, const HeaderList& headers) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  for (const auto& [name, value] : headers) {
    // A value with a control byte is left out while the other headers are still sent. A carriage
    // return or line feed let through would end the header early and start another. Tabs and bytes
    // from 0x80 up pass.
    bool valid = true;
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) valid = false;
    }
    if (valid) response.headers.emplace_back(name, value);
  }
  return response;
}

// The text is twice as long as the argument: 16 bytes give 32 digits.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t done = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each turn asks
  // only for what is still lacking.
  while (done < bytes) {
    ssize_t n = ::getrandom(raw.data() + done, bytes - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel's generator cannot fail once seeded; without it there
      // is no safe state value to give.
      std::terminate();
    }
    done += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The key must be the whole query: a second pair, even a repeat of the same key, gives nothing,
// and so does an empty value.
std::optional<std::string> single_query_parameter(std::string_view target, std::string_view key) {
  auto pairs = query_pairs(target);
  if (pairs.size() != 1 || pairs[0].first != key || pairs[0].second.empty()) return std::nullopt;
  return pairs[0].second;
}

// Takes the pairs in either order. A repeated key finds its slot filled and falls through to the
// refusal, as an unknown key does. A missing secret is returned as "", which start_handler then
// turns down because its length differs from the 32 digits expected.
std::optional<std::pair<std::string, std::string>> start_parameters(std::string_view target) {
  auto pairs = query_pairs(target);
  if (pairs.empty() || pairs.size() > 2) return std::nullopt;
  std::optional<std::string> state, secret;
  for (auto& [key, value] : pairs) {
    if (key == "state" && !state)
      state = std::move(value);
    else if (key == "secret" && !secret)
      secret = std::move(value);
    else
      return std::nullopt;
  }
  if (!state || state->empty()) return std::nullopt;
  return std::pair{std::move(*state), secret.value_or("")};
}

// Unlike at /start, both keys are required, each exactly once and with a value. Any extra
// parameter refuses the request.
std::optional<std::pair<std::string, std::string>> callback_parameters(std::string_view target) {
  auto pairs = query_pairs(target);
  if (pairs.size() != 2) return std::nullopt;
  std::optional<std::string> token, state;
  for (auto& [key, value] : pairs) {
    if (key == "token" && !token)
      token = std::move(value);
    else if (key == "state" && !state)
      state = std::move(value);
    else
      return std::nullopt;
  }
  if (!token || !state) return std::nullopt;
  if (token->empty() || token->size() > kTicketLimit || state->empty()) return std::nullopt;
  return std::pair{std::move(*token), std::move(*state)};
}

// Reads the first Cookie header only. In "a=1; norvelta_desktop_auth_state=ff" the first piece is
// passed over, the second loses its leading space, and "ff" is returned. A piece without '='
// refuses the whole header, including the empty piece after a trailing ';'.
std::optional<std::string> read_state_cookie(const HttpRequest& request) {
  const std::string* header = request.first("cookie");
  if (!header || !visible_ascii(*header)) return std::nullopt;
  std::optional<std::string> found;
  std::string_view rest = *header;
  while (true) {
    std::size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    if (piece.substr(0, eq) == kStateCookieName) {
      // With two cookies of this name there is no telling which one /start set, so neither is
      // used.
      if (found) return std::nullopt;
      found = std::string(piece.substr(eq + 1));
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return found;
}

// ---- URL checks --------------------------------------------------------------

Result<base::Url> validate_frontend_api_url(std::string_view text, const SignInHosts& hosts) {
  auto url = base::parse_url(text);
  if (!url) {
    switch (classify_unparsed(text)) {
      case Unparsed::invalid: return fail(kFrontendInvalid);
      case Unparsed::other_scheme_without_host: return fail(kFrontendNoHost);
      case Unparsed::other_scheme_with_host: return fail(kFrontendUntrusted);
    }
  }
  if (!url->host || url->host->empty()) return fail(kFrontendNoHost);
  const std::string& host = *url->host;
  const std::string suffix = "." + hosts.dev_domain;
  // The leading dot and the length test demand a real subdomain: for a dev_domain of "dev.test",
  // "a.dev.test" passes, while "dev.test" and "xdev.test" do not. Without the emptiness test an
  // unset dev_domain would make the suffix "." and match a host ending in a dot.
  bool trusted = (!hosts.provider_host.empty() && host == hosts.provider_host) ||
                 (!hosts.dev_domain.empty() && host.size() > suffix.size() && host.ends_with(suffix));
  if (!trusted || url->scheme != "https" || !url->username.empty() || !url->password.empty() || url->query ||
      url->fragment) {
    return fail(kFrontendUntrusted);
  }
  // Drops whatever path was given, so two addresses that differ only there have the same href()
  // when start_desktop_auth_runtime compares them.
  url->path = "/";
  return std::move(*url);
}

namespace {

// Host and path must match exactly, with no subdomains. The query has to be absent because
// begin_browser_sign_in sets its own, which would overwrite one given here.
Result<base::Url> check_sign_in_url(std::string_view text, const SignInHosts& hosts) {
  auto url = base::parse_url(text);
  if (!url) {
    return fail(classify_unparsed(text) == Unparsed::invalid ? kSignInUrlInvalid : kSignInUrlUntrusted);
  }
  if (url->scheme != hosts.web_site_scheme || !url->host || *url->host != hosts.web_site_host ||
      url->path != kSignInPath || !url->username.empty() || !url->password.empty() || url->query || url->fragment) {
    return fail(kSignInUrlUntrusted);
  }
  return std::move(*url);
}

}  // namespace

// ---- the runtime ---------------------------------------------------------------

Result<std::shared_ptr<DesktopAuthRuntime>> DesktopAuthRuntime::create(RuntimeServices services,
                                                                       base::Url frontend_api_url) {
  auto server = LoopbackServer::bind(services.server);
  if (!server) return fail(server.error());

  std::unique_ptr<platform::CredentialItem> item;
  std::string unavailable_reason;
  // Credentials that cannot be opened do not stop the start. The item stays null and the reason
  // goes to SessionCookies along with the jar.
  if (services.open_credentials) {
    if (auto opened = services.open_credentials()) {
      item = std::move(*opened);
    } else {
      unavailable_reason = opened.error();
    }
  }
  CookieJar jar = load_clerk_cookie_store(item.get(), services.wall_now());

  auto client = RelayClient::create(services.relay);
  if (!client) return fail(kProxyConfigFailed + client.error());

  std::shared_ptr<DesktopAuthRuntime> runtime(new DesktopAuthRuntime());
  runtime->session_cookies_ = std::make_shared<SessionCookies>(std::move(jar), std::move(item), services.wall_now,
                                                               std::move(unavailable_reason));
  // Moved only now, since the server, relay, credential and clock entries are read from the local
  // object above.
  runtime->services_ = std::move(services);
  runtime->client_ = std::move(*client);
  runtime->frontend_api_url_ = std::move(frontend_api_url);
  // Made anew for each runtime, so a proxy_url() from an earlier one does not carry the current
  // secret.
  runtime->relay_secret_ = random_hex(16);
  runtime->server_ = std::move(*server);
  // The server's threads and the sweeper end in stop(), which the runtime's
  // destructor runs before anything they use goes away.
  DesktopAuthRuntime* self = runtime.get();
  // The threads capture a plain pointer. A shared_ptr held by the sweeper would keep the runtime
  // alive, and the destructor that ends the thread would not run.
  try {
    runtime->sweeper_ = std::thread([self] { self->sweep_pages(); });
  } catch (const std::system_error& error) {
    return fail(std::string("Failed to start the desktop authentication service: ") + error.what());
  }
  // Started last because a request can arrive at once and handle() reads the fields set above. On
  // failure the return drops the only reference, and the destructor then ends the sweeper.
  if (auto started = runtime->server_->start(
          [self](const HttpRequest& request, BodyReader& body) { return self->handle(request, body); });
      !started) {
    return fail(started.error());
  }
  return runtime;
}

DesktopAuthRuntime::~DesktopAuthRuntime() { stop(); }

// May run twice, from DesktopAuthState's destructor and again from the runtime's own; the second
// time the sweeper is no longer joinable.
void DesktopAuthRuntime::stop() {
  stopping_.store(true);
  if (server_) server_->stop();
  {
    std::lock_guard lock(page_mutex_);
    // Set under the page mutex so that the sweeper cannot test the flag, miss the notification and
    // then wait with nobody left to wake it.
    sweeper_stopping_ = true;
    remove_start_page(page_);
    page_.clear();
  }
  page_changed_.notify_all();
  if (sweeper_.joinable() && sweeper_.get_id() != std::this_thread::get_id()) sweeper_.join();
}

void DesktopAuthRuntime::remove_page(const std::filesystem::path& path) {
  std::lock_guard lock(page_mutex_);
  // The comparison protects a newer sign-in: a late request of an earlier one brings the old path
  // and must not delete the page that has since replaced it.
  if (page_.empty() || path != page_) return;
  remove_start_page(page_);
  page_.clear();
}

void DesktopAuthRuntime::remove_current_page() {
  std::lock_guard lock(page_mutex_);
  remove_start_page(page_);
  page_.clear();
}

// Holds the page mutex except while waiting. Each wake-up goes back to the loop's tests, so a
// spurious one does no harm.
void DesktopAuthRuntime::sweep_pages() {
  std::unique_lock lock(page_mutex_);
  while (!sweeper_stopping_) {
    if (page_.empty()) {
      // No time limit is needed without a page, because begin_browser_sign_in and stop() both
      // notify.
      page_changed_.wait(lock);
      continue;
    }
    // An expired sign-in's page goes; the sign-in's own clock decides, so
    // the page never outlives it by much more than the second waited here.
    if (services_.now() >= page_expires_at_) {
      remove_start_page(page_);
      page_.clear();
      continue;
    }
    page_changed_.wait_for(lock, std::chrono::seconds(1));
  }
}

std::string DesktopAuthRuntime::proxy_url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/clerk/" + relay_secret_;
}

bool DesktopAuthRuntime::host_accepted(const HttpRequest& request) const {
  const std::string* host = request.first("host");
  if (!host || !visible_ascii(*host)) return false;
  // Appended rather than `":" + std::to_string(...)`, for which g++ 12 at -O3
  // reports a false -Wrestrict overlap.
  std::string port_text(1, ':');
  port_text += std::to_string(port());
  return *host == "localhost" + port_text || *host == "127.0.0.1" + port_text;
}

HttpResponse DesktopAuthRuntime::handle(const HttpRequest& request, BodyReader& body) {
  std::string_view path = route_path(request.target);
  if (path == "/start" || path == "/callback") {
    if (request.method != "GET" && request.method != "HEAD") {
      return response_with_headers(405, "", {{"allow", "GET,HEAD"}});
    }
    return path == "/start" ? start_handler(request) : callback_handler(request);
  }
  // The slash in the prefix keeps a path such as "/clerkx" out of the relay. No method is refused
  // here, unlike for the two routes above.
  if (path == "/clerk" || path.starts_with("/clerk/")) return clerk_proxy_handler(request, body);
  return response_with_headers(404, "", {});
}

Result<std::string> DesktopAuthRuntime::begin_browser_sign_in(const base::Url& sign_in_url) {
  // Each value travels its own way: the state in both the start and the sign-in address,
  // start_secret only in the start page's address, and browser_secret only in the cookie.
  // /callback therefore needs something the sign-in address does not reveal.
  std::string state = random_hex(32);
  PendingCallback pending;
  pending.sign_in_url = sign_in_url;
  pending.sign_in_url.query = base::serialize_form_urlencoded({{"state", state}});
  pending.state = state;
  pending.start_secret = random_hex(16);
  pending.browser_secret = random_hex(16);
  pending.expires_at = services_.now() + kSignInLifetime;
  // The earlier sign-in's page goes first: only the newest can start.
  remove_current_page();
  const std::string address = "http://localhost:" + std::to_string(port()) + "/start?" +
                              base::serialize_form_urlencoded({{"state", state}, {"secret", pending.start_secret}});
  auto page = write_start_page(start_page_html(address), kSignInLifetime.count());
  if (!page) return fail(kOpenBrowserFailed + ("cannot write the sign-in page: " + page.error()));
  pending.start_page = page->path;
  // Copied first, because the entry is moved away in the next block and the sweeper's deadline
  // must equal the sign-in's.
  const auto expires_at = pending.expires_at;
  {
    auto guard = pending_mutex_.lock();
    if (guard.poisoned()) {
      // The file exists but page_ does not name it yet, so the sweeper would not find it.
      remove_start_page(page->path);
      return fail(kStateUnavailable);
    }
    // Replaces any earlier sign-in. From here its /start and /callback requests carry a state that
    // no longer matches and get 403.
    pending_callback_ = std::move(pending);
  }
  {
    std::lock_guard lock(page_mutex_);
    // Another sign-in that began meanwhile on another thread replaced the
    // pending one above or will replace it next; either way only the page
    // of the pending sign-in stays useful, and the older one goes now.
    if (!page_.empty() && page_ != page->path) remove_start_page(page_);
    page_ = page->path;
    page_expires_at_ = expires_at;
  }
  // The sweeper may be waiting without a time limit for a first page.
  page_changed_.notify_all();
  return page->uri;
}

Result<std::optional<std::string>> DesktopAuthRuntime::take_ticket() {
  auto guard = ticket_mutex_.lock();
  if (guard.poisoned()) return fail(kStateUnavailable);
  // Emptied in the same step, so a ticket is handed out once. The next call succeeds with no
  // value, which is distinct from the failure above.
  return std::exchange(ticket_, std::nullopt);
}

HttpResponse DesktopAuthRuntime::start_handler(const HttpRequest& request) {
  if (!host_accepted(request)) return plain(400, kInvalidRequest);
  auto parameters = start_parameters(request.target);
  if (!parameters) return plain(400, kInvalidRequest);
  const auto& [state, secret] = *parameters;
  // A copy leaves the lock, so the page is removed and the answer built without holding the
  // pending mutex; it and the page mutex are not held together here.
  std::optional<PendingCallback> pending;
  {
    auto guard = pending_mutex_.lock();
    if (guard.poisoned()) return plain(500, kStartUnavailable);
    // Only the start page holds the secret, and the page is used up by the
    // first /start that brings it, under the lock, so exactly one browser
    // is given the cookie. A request without the secret (from anyone who
    // only saw an address or the open port) uses nothing up.
    if (pending_callback_ && services_.now() < pending_callback_->expires_at && !pending_callback_->started &&
        pending_callback_->state == state && equal_secrets(secret, pending_callback_->start_secret)) {
      // The entry is marked rather than removed, since callback_handler still needs its state and
      // browser_secret. A second /start finds the mark and gets 403.
      pending_callback_->started = true;
      pending = pending_callback_;
    }
  }
  if (!pending) return plain(403, kRequestExpired);
  remove_page(pending->start_page);
  return response_with_headers(302, "Redirecting to Norvelta sign-in.",
                               {{"location", pending->sign_in_url.href()},
                                {"set-cookie", state_cookie(pending->browser_secret, 120)},
                                {"cache-control", "no-store"}});
}

HttpResponse DesktopAuthRuntime::callback_handler(const HttpRequest& request) {
  if (!host_accepted(request)) return plain(400, kInvalidCallback);
  auto parameters = callback_parameters(request.target);
  if (!parameters) return plain(400, kInvalidCallback);
  auto& [ticket, state] = *parameters;
  // Shows that this browser is the one /start answered; the state alone has also been in the
  // sign-in address.
  std::optional<std::string> cookie = read_state_cookie(request);
  bool accepted = false;
  std::filesystem::path page;
  {
    auto guard = pending_mutex_.lock();
    if (!guard.poisoned() && pending_callback_ && services_.now() < pending_callback_->expires_at && cookie &&
        pending_callback_->started && equal_secrets(*cookie, pending_callback_->browser_secret) &&
        state == pending_callback_->state) {
      // Taking it out under the lock makes acceptance exclusive.
      page = pending_callback_->start_page;
      // A repeat of the same callback finds no entry and gets 403. A request that fails the checks
      // leaves the entry in place for the right one.
      pending_callback_.reset();
      accepted = true;
    }
  }
  if (!accepted) return plain(403, kCallbackExpired);
  // The sign-in has ended; its page went at /start already.
  remove_page(page);
  {
    auto guard = ticket_mutex_.lock();
    if (guard.poisoned()) return plain(500, kCompletionFailed);
    // Stored before the event is sent, so a listener that asks for it at once finds it. A ticket
    // not yet taken is overwritten.
    ticket_ = std::move(ticket);
  }
  if (services_.emit) {
    // A listener that throws must not spoil the answer: the ticket is already stored and can still
    // be taken.
    try {
      services_.emit(kTicketEvent, "null");
    } catch (const std::exception& error) {
      base::log_error(std::string("Failed to signal desktop sign-in completion: ") + error.what());
    }
  }
  // The empty cookie has the same name and path as the one from /start and so deletes it. The
  // policy allows inline styles and nothing else, which is all kCompletionPage uses; a script or
  // image added to the page would be blocked.
  return response_with_headers(200, std::string(kCompletionPage),
                               {{"content-type", "text/html; charset=utf-8"},
                                {"set-cookie", state_cookie("", 0)},
                                {"cache-control", "no-store"},
                                {"content-security-policy", "default-src 'none'; style-src 'unsafe-inline'"}});
}

HttpResponse DesktopAuthRuntime::clerk_proxy_handler(const HttpRequest& request, BodyReader& body) {
  if (!host_accepted(request)) return plain(400, kInvalidRequest);
  RelayContext context{frontend_api_url_, relay_secret_,     services_.development_server,
                       *client_,          *session_cookies_, stopping_};
  context.session_not_saved = [this](std::string_view error, std::string_view reason) {
    if (!services_.emit) return;
    nlohmann::json payload = {{"error", error}, {"reason", reason}};
    try {
      // The texts may hold bytes that are not UTF-8, on which dump() throws by default; with
      // replace they become U+FFFD and the report still goes out.
      services_.emit(kSessionNotSavedEvent, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception& failure) {
      base::log_error(std::string("Failed to report the unsaved Clerk session: ") + failure.what());
    }
  };
  return relay_request(context, request, body);
}

// ---- the state and the commands ---------------------------------------------------

DesktopAuthState::~DesktopAuthState() {
  // Stops explicitly, because callers of configured_runtime() may still hold references that delay
  // the runtime's destructor.
  if (runtime_) runtime_->stop();
}

Result<std::shared_ptr<DesktopAuthRuntime>> DesktopAuthState::configured_runtime() const {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return fail(kStateUnavailable);
  if (!runtime_) return fail(kRuntimeNotReady);
  // The caller gets a shared reference, so the runtime outlives the release of this lock and a
  // long call does not block the others.
  return runtime_;
}

Result<DesktopAuthRuntimeConfig> start_desktop_auth_runtime(DesktopAuthState& state, std::string_view frontend_api_url,
                                                            const SignInHosts& hosts,
                                                            const std::function<RuntimeServices()>& services) {
  auto url = validate_frontend_api_url(frontend_api_url, hosts);
  if (!url) return fail(url.error());
  // The lock is held through the whole start, so a second caller waits and
  // then finds the runtime this one stored.
  auto guard = state.mutex_.lock();
  if (guard.poisoned()) return fail(kStateUnavailable);
  if (state.runtime_) {
    // Starting again with the same address returns the running proxy's URL; a different address is
    // refused rather than replacing a runtime in use.
    if (state.runtime_->frontend_api_url().href() != url->href()) return fail(kAlreadyConfigured);
    return DesktopAuthRuntimeConfig{state.runtime_->proxy_url()};
  }
  auto runtime = DesktopAuthRuntime::create(services(), std::move(*url));
  if (!runtime) return fail(runtime.error());
  // Assigned only after a successful start, so a failed one leaves the state empty and can be
  // tried again.
  state.runtime_ = std::move(*runtime);
  return DesktopAuthRuntimeConfig{state.runtime_->proxy_url()};
}

Status start_desktop_browser_sign_in(DesktopAuthState& state, std::string_view authentication_url,
                                     const SignInHosts& hosts, platform::Opener& opener) {
  // Checked before the runtime is looked up, so a bad address is reported as such even when no
  // runtime exists.
  auto url = check_sign_in_url(authentication_url, hosts);
  if (!url) return fail(url.error());
  auto runtime = state.configured_runtime();
  if (!runtime) return fail(runtime.error());
  auto start_page = (*runtime)->begin_browser_sign_in(*url);
  if (!start_page) return fail(start_page.error());
  // The default web browser, not whichever program opens HTML files: the
  // page must run in the browser in which the person signs in.
  if (auto opened = opener.open_in_web_browser(*start_page); !opened) {
    // The pending entry and its page stay behind; they lapse after the 120 seconds or give way to
    // the next sign-in.
    return fail(kOpenBrowserFailed + opened.error());
  }
  return {};
}

Result<std::optional<std::string>> take_desktop_auth_ticket(DesktopAuthState& state) {
  auto runtime = state.configured_runtime();
  if (!runtime) return fail(runtime.error());
  return (*runtime)->take_ticket();
}

}  // namespace norvelta::desktop_auth
