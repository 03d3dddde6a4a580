/*
 * Sets up the API client and the steps that its requests share. create() judges the configured
 * origin before it builds the HTTP client or reads the developer token, so a client exists only
 * for an origin that passed. An operation then builds a request from the stored base URL, version
 * state and token, hands it to send_request(), which goes through send(), and has response_json()
 * read the answer. Failures travel back as text at each step.
 */
#include "server/api_client.h"

#include "norvelta/build_config.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "server/responses.h"

namespace norvelta::server {

namespace {

constexpr std::string_view kOriginInvalid = "compiled API URL is invalid";
constexpr std::string_view kNotAnOrigin = "compiled API URL must be an http(s) origin without credentials";
constexpr std::string_view kRemoteNeedsHttps = "remote API URL must use https";

// Independent of the locale, and well defined for negative char values, unlike std::isalpha.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme that `text` begins with ("name:"), lower-cased, when it has
// one by the URL Standard's rules.
std::optional<std::string> leading_scheme(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  // Text made up only of spaces and control characters is empty by now and has no scheme.
  if (text.empty() || !ascii_alpha(text.front())) return std::nullopt;
  std::string scheme;
  for (char c : text) {
    if (c == ':') return scheme;
    bool allowed = ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!allowed) return std::nullopt;
    // Lower-casing lets the caller compare with plain literals: "FTP:" yields "ftp".
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  // The text ended without a colon, so "localhost" has no scheme.
  return std::nullopt;
}

Status check_origin(std::string_view origin) {
  auto url = base::parse_url(origin);
  if (!url) {
    // The URL parser speaks only http and https; an origin of another
    // scheme is well-formed but not an http(s) origin.
    auto scheme = leading_scheme(origin);
    // Reached only when parsing failed: "ftp:" is reported as not an origin, while a broken http
    // address or text without a scheme counts as invalid.
    if (scheme && *scheme != "http" && *scheme != "https") return fail(std::string(kNotAnOrigin));
    return fail(std::string(kOriginInvalid));
  }
  // Query and fragment are refused for being present, even when empty.
  bool is_origin = (url->scheme == "https" || url->scheme == "http") && url->host && !url->host->empty() &&
                   url->username.empty() && url->password.empty() && url->path == "/" && !url->query && !url->fragment;
  if (!is_origin) return fail(std::string(kNotAnOrigin));
  if (url->scheme == "http") {
    const std::string& host = *url->host;
    if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return fail(std::string(kRemoteNeedsHttps));
  }
  return {};
}

// The developer token when the variable holds valid UTF-8 with a character
// that is not white space; it is kept exactly as set.
std::optional<std::string> read_dev_token(const base::Environment& env) {
  auto value = env.get(kDevTokenVariable);
  if (!value || !base::is_valid_utf8(*value)) return std::nullopt;
  if (base::trim_white_space(*value).empty()) return std::nullopt;
  return value;
}

}  // namespace

ApiClientSettings ApiClientSettings::production() {
  ApiClientSettings settings;
  settings.origin = std::string(build_config::kApiOrigin);
  settings.environment = &base::environment();
  return settings;
}

Result<ApiClient> ApiClient::create(base::RuntimeVersionState versions, const ApiClientSettings& settings) {
  if (auto status = check_origin(settings.origin); !status) return fail(std::move(status.error()));
  const base::Environment& env = settings.environment ? *settings.environment : base::environment();

  ApiClient api;
  // Request paths begin with "/", so a slash kept at the end here would give "//api/v1/me".
  api.base_url_ = settings.origin;
  while (!api.base_url_.empty() && api.base_url_.back() == '/') api.base_url_.pop_back();

  base::http::ClientOptions options;
  options.user_agent = std::string(kUserAgent);
  options.connect_timeout = settings.connect_timeout;
  options.total_timeout = settings.total_timeout;
  options.proxies = base::http::ProxySettings::from_environment(env);
  auto client = base::http::Client::create(std::move(options));
  if (!client) return fail("failed to create server client: " + client.error());
  api.client_ = std::move(*client);

  api.dev_token_ = read_dev_token(env);
  api.runtime_version_ = std::move(versions);
  return api;
}

base::http::Request ApiClient::authenticated_request(std::string_view method, std::string_view path,
                                                     std::optional<std::string_view> token) const {
  base::http::Request request;
  request.method = std::string(method);
  request.url = base_url_ + std::string(path);
  // The version values are fixed when the request is built; one built before a version change
  // still carries the old values.
  request.headers = {
      {"x-norvelta-shell-version", std::string(kShellVersion)},
      {"x-norvelta-web-sequence", std::to_string(runtime_version_.web_sequence())},
      {"x-norvelta-policy-status", runtime_version_.policy_verified() ? "verified" : "unverified"},
      {"x-norvelta-update-channel", "stable"},
  };
  // Presence decides, not content: an empty `token` still displaces the developer token and sends
  // "Bearer " with nothing after it.
  std::optional<std::string_view> bearer = token;
  if (!bearer && dev_token_) bearer = *dev_token_;
  if (bearer) request.headers.push_back({"authorization", "Bearer " + std::string(*bearer)});
  return request;
}

base::http::TransportResult<base::http::Response> ApiClient::send(const base::http::Request& request,
                                                                  bool* left_origin) const {
  auto response = client_->send(request);
  // Written on success as well, so a flag reused from an earlier call is reset.
  if (left_origin)
    *left_origin = !response && response.error().kind == base::http::TransportErrorKind::redirect_refused;
  return response;
}

Result<base::http::Response> send_request(const ApiClient& api, const base::http::Request& request,
                                          std::optional<std::string_view> foreign_redirect) {
  bool left_origin = false;
  auto response = api.send(request, &left_origin);
  // Only transport failures end here; an HTTP error status passes through for the caller to judge.
  if (!response) {
    if (left_origin && foreign_redirect) return fail(std::string(*foreign_redirect));
    return fail(request_error(response.error()));
  }
  return std::move(*response);
}

// Passing no token means that a configured developer token is still sent.
Result<ServerStatus> ApiClient::health() const {
  auto response = send_request(*this, authenticated_request("GET", "/api/v1/health", std::nullopt));
  if (!response) return fail(std::move(response.error()));
  return response_json<ServerStatus>(std::move(*response), kApiJsonLimit);
}

// The token is always passed on, so the developer token never stands in for it, even when it is
// empty.
Result<UserProfile> ApiClient::current_user(std::string_view auth_token) const {
  auto response = send_request(*this, authenticated_request("GET", "/api/v1/me", auth_token));
  if (!response) return fail(std::move(response.error()));
  return response_json<UserProfile>(std::move(*response), kApiJsonLimit);
}

}  // namespace norvelta::server
