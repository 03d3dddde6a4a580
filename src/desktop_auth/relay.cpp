#include "desktop_auth/relay.h"

#include <algorithm>
#include <array>
#include <set>

#include <openssl/crypto.h>

#include "base/log.h"
#include "desktop_auth/desktop_auth_state.h"

namespace norvelta::desktop_auth {

namespace {

constexpr std::string_view kTargetBase = "http://127.0.0.1:19886";
constexpr std::string_view kAllowedMethods = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS";
constexpr const char* kInvalidProxyUrl = "Invalid Clerk proxy URL.";

// The page origin the relay serves: the interface on its own scheme.
constexpr std::string_view kRendererOrigin = "norvelta-web://localhost";

// The interface's local development server, served only by builds that load
// the interface from it: in any other build these are some other program's
// pages.
constexpr std::array<std::string_view, 2> kDevelopmentOrigins = {"http://localhost:5173", "http://127.0.0.1:5173"};

// Request headers the provider never sees: the page's own address, origin,
// cookies and referrer, and what belongs to the page's connection.
constexpr std::array<std::string_view, 7> kNotForwarded = {
    "host", "origin", "cookie", "referer", "connection", "content-length", "accept-encoding",
};

// Answer headers the page never sees (cookies come as rewritten copies).
constexpr std::array<std::string_view, 6> kNotCopied = {
    "set-cookie",
    "content-length",
    "content-encoding",
    "transfer-encoding",
    "access-control-allow-origin",
    "access-control-allow-credentials",
};

// Headers of one connection only (RFC 9110 section 7.6.1), dropped in both
// directions; `expect` is answered by the loopback service itself.
constexpr std::array<std::string_view, 10> kHopByHop = {
    "connection",
    "keep-alive",
    "proxy-authenticate",
    "proxy-authorization",
    "proxy-connection",
    "te",
    "trailer",
    "transfer-encoding",
    "upgrade",
    "expect",
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  std::string lowered = lower_ascii(name);
  return std::find(names.begin(), names.end(), lowered) != names.end();
}

// The names a Connection header declares as belonging to the connection.
std::set<std::string> connection_options(const HeaderList& headers) {
  std::set<std::string> out;
  for (const auto& [name, value] : headers) {
    if (lower_ascii(name) != "connection") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string token = lower_ascii(trim(rest.substr(0, comma)));
      if (!token.empty()) out.insert(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool hop_by_hop(std::string_view name, const std::set<std::string>& options) {
  return listed(kHopByHop, name) || options.contains(lower_ascii(name));
}

bool token_char(unsigned char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool method_token(std::string_view method) {
  return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) { return token_char(c); });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

HttpResponse plain(unsigned status, std::string_view text) {
  return response_with_headers(status, std::string(text),
                               {{"content-type", "text/plain; charset=utf-8"}, {"cache-control", "no-store"}});
}

void erase_named(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& header) { return lower_ascii(header.first) == name; });
}

bool relay_secret_matches(std::string_view segment, std::string_view secret) {
  // The length of the secret is no secret; its bytes are compared in
  // constant time so the answer's timing tells nothing about them.
  return !secret.empty() && segment.size() == secret.size() &&
         CRYPTO_memcmp(segment.data(), secret.data(), secret.size()) == 0;
}

}  // namespace

bool allowed_renderer_origin(std::string_view origin, bool development_server) {
  if (origin == kRendererOrigin) return true;
  return development_server &&
         std::find(kDevelopmentOrigins.begin(), kDevelopmentOrigins.end(), origin) != kDevelopmentOrigins.end();
}

bool should_forward_clerk_request_header(std::string_view name) { return !listed(kNotForwarded, name); }

CookieUrl cookie_url(const base::Url& url) { return CookieUrl{url.scheme, url.host.value_or(""), url.path}; }

Result<base::Url> clerk_target_url(const base::Url& frontend_api_url, std::string_view target,
                                   std::string_view secret) {
  auto parsed = base::parse_url(std::string(kTargetBase) + std::string(target));
  if (!parsed) return fail(kInvalidProxyUrl);
  const std::string& path = parsed->path;
  if (path != "/clerk" && !path.starts_with("/clerk/")) return fail("Invalid Clerk proxy path.");
  // The first segment below /clerk is the run's secret, checked on the
  // normalised path so that dot segments cannot step around it.
  std::string_view rest = std::string_view(path).substr(6);
  std::string_view segment = rest.empty() ? rest : rest.substr(1, rest.find('/', 1) - 1);
  if (!relay_secret_matches(segment, secret)) return fail(kInvalidProxyUrl);
  std::string_view provider_path = rest.empty() ? rest : rest.substr(1 + segment.size());
  base::Url out = frontend_api_url;
  out.path = provider_path.empty() ? "/" : std::string(provider_path);
  out.query = parsed->query;
  out.fragment.reset();
  return out;
}

std::string browser_cookie(std::string_view set_cookie) {
  std::string out;
  std::size_t semi = set_cookie.find(';');
  out = std::string(trim(set_cookie.substr(0, semi)));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : set_cookie.substr(semi + 1);
  while (semi != std::string_view::npos) {
    semi = rest.find(';');
    std::string_view piece = trim(rest.substr(0, semi));
    if (semi != std::string_view::npos) rest.remove_prefix(semi + 1);
    if (piece.empty()) continue;
    std::string name = lower_ascii(piece.substr(0, piece.find('=')));
    if (name == "domain" || name == "secure") continue;
    out += "; ";
    out += name == "samesite" ? std::string("SameSite=Lax") : std::string(piece);
  }
  return out;
}

void apply_cors_headers(HeaderList& headers, const std::optional<std::string>& origin, const HttpRequest& request) {
  if (!origin) return;
  const std::string* requested = request.first("access-control-request-headers");
  erase_named(headers, "access-control-allow-origin");
  erase_named(headers, "access-control-allow-credentials");
  erase_named(headers, "access-control-allow-methods");
  if (requested) erase_named(headers, "access-control-allow-headers");
  headers.emplace_back("access-control-allow-origin", *origin);
  headers.emplace_back("access-control-allow-credentials", "true");
  headers.emplace_back("access-control-allow-methods", std::string(kAllowedMethods));
  if (requested) headers.emplace_back("access-control-allow-headers", *requested);
  headers.emplace_back("vary", "Origin");
}

HttpResponse relay_request(const RelayContext& context, const HttpRequest& request, BodyReader& body) {
  std::optional<std::string> origin;
  if (const std::string* value = request.first("origin")) {
    if (!visible_ascii(*value) || !allowed_renderer_origin(*value, context.development_server)) {
      return plain(403, "Renderer origin is not allowed.");
    }
    origin = *value;
  }
  // Every request, a preflight too, must name the run's secret before the
  // relay does anything for it: only the interface was told the address.
  auto target = clerk_target_url(context.frontend_api_url, request.target, context.secret);
  if (!target) return plain(400, target.error());
  if (request.method == "OPTIONS") {
    HttpResponse preflight;
    preflight.status = 204;
    apply_cors_headers(preflight.headers, origin, request);
    return preflight;
  }
  auto bytes = body.read();
  if (!bytes) return plain(413, "Clerk request is too large.");
  if (!method_token(request.method)) return plain(400, "Invalid Clerk request method.");

  RelayRequest out;
  out.method = request.method;
  out.url = target->href();
  const auto options = connection_options(request.headers);
  for (const auto& [name, value] : request.headers) {
    if (should_forward_clerk_request_header(name) && !hop_by_hop(name, options)) out.headers.emplace_back(name, value);
  }
  out.headers.emplace_back("origin", context.frontend_api_url.origin());
  const CookieUrl jar_url = cookie_url(*target);
  if (auto cookies = context.session_cookies.cookie_header(jar_url)) out.headers.emplace_back("cookie", *cookies);
  if (request.method != "GET" && request.method != "HEAD") out.body = std::move(*bytes);

  // Every answer's cookies are judged against the URL it came from, the
  // redirects the client follows within the provider's origin included, as
  // a browser's jar takes them; each hop goes out with the cookies of its
  // own URL.
  bool changed = false;
  std::vector<std::string> set_cookies;
  auto take_cookies = [&](std::string_view from, const HeaderList& headers) {
    std::vector<std::string> values;
    for (const auto& [name, value] : headers) {
      if (lower_ascii(name) == "set-cookie") values.push_back(value);
    }
    if (values.empty()) return;
    if (auto url = base::parse_url(from)) changed = context.session_cookies.update(cookie_url(*url), values) || changed;
    set_cookies.insert(set_cookies.end(), values.begin(), values.end());
  };
  auto on_redirect = [&](RelayRedirect& hop) {
    take_cookies(hop.from, hop.answer);
    erase_named(hop.headers, "cookie");
    auto next = base::parse_url(hop.to);
    if (!next) return;
    if (auto cookies = context.session_cookies.cookie_header(cookie_url(*next))) {
      hop.headers.emplace_back("cookie", *cookies);
    }
  };
  RelayResult answer = context.client.send(out, &context.stopping, on_redirect);
  // A cut answer changes nothing: its cookies are neither kept nor sent.
  if (answer.complete) take_cookies(answer.final_url, answer.headers);
  if (changed) {
    std::string reason;
    if (auto saved = context.session_cookies.persist(&reason); !saved) {
      base::log_error("Failed to persist the Clerk session: " + saved.error());
      // The person would otherwise find themselves signed out at the next
      // start with no idea why: the interface is told, with the store's
      // reason.
      if (context.session_not_saved) context.session_not_saved(saved.error(), reason);
    }
  }
  // A redirect out of the provider's origin is an answer the relay does not
  // take: it was not followed, and the page learns nothing from its target.
  if (answer.refused_redirect) return plain(502, "Clerk returned an invalid response.");
  if (!answer.head) return plain(502, "Clerk is temporarily unavailable.");
  if (!answer.complete) return plain(502, "Clerk returned an invalid response.");

  HttpResponse response;
  response.status = answer.status;
  const auto answer_options = connection_options(answer.headers);
  for (const auto& [name, value] : answer.headers) {
    if (listed(kNotCopied, name) || hop_by_hop(name, answer_options) || !valid_header_value(value)) continue;
    response.headers.emplace_back(name, value);
  }
  for (const std::string& value : set_cookies) {
    if (visible_ascii(value)) response.headers.emplace_back("set-cookie", browser_cookie(value));
  }
  apply_cors_headers(response.headers, origin, request);
  response.body = std::move(answer.body);
  return response;
}

}  // namespace norvelta::desktop_auth
