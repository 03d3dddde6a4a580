#pragma once
// The one authenticated client of the cloud API. It holds the compiled API
// origin, the optional developer token, the shared HTTP client and the
// handles of the running interface's version, which it reads afresh for the
// headers of every request.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/http.h"
#include "base/result.h"
#include "desktop_update/runtime_version_state.h"
#include "server/records.h"

namespace norvelta::server {

inline constexpr std::string_view kUserAgent = "norvelta/0.2.3";
inline constexpr std::string_view kShellVersion = "0.2.3";
inline constexpr std::string_view kDevTokenVariable = "NORVELTA_DEV_API_TOKEN";

// Where the client gets what start-up normally supplies; tests name their
// own origin, environment and time limits.
struct ApiClientSettings {
  // An http(s) origin: https, or http on a loopback host only.
  std::string origin;
  // Read once, when the client is built: the developer token and the
  // proxy variables.
  const base::Environment* environment = nullptr;
  std::chrono::milliseconds connect_timeout{3000};
  // From the start of connecting until the body has been read to its end.
  std::chrono::milliseconds total_timeout{20000};

  // The compiled origin, the process environment, 3 s and 20 s.
  static ApiClientSettings production();
};

class ApiClient {
 public:
  // Checks the origin, builds the HTTP client and reads the developer
  // token. Fails with "compiled API URL is invalid", "compiled API URL must
  // be an http(s) origin without credentials", "remote API URL must use
  // https" or "failed to create server client: " and the cause.
  [[nodiscard]] static Result<ApiClient> create(desktop_update::RuntimeVersionState versions,
                                                const ApiClientSettings& settings);

  // A request for `method` and `path` (which begins with "/" and may carry
  // a query) with the version headers and, when a token applies, the
  // bearer token: `token` when given (even empty), else the developer
  // token, else none. It never fails; a URL or token that cannot be sent
  // makes send() fail without any traffic.
  base::http::Request authenticated_request(std::string_view method, std::string_view path,
                                            std::optional<std::string_view> token) const;

  // Sends a request through the shared HTTP client.
  base::http::TransportResult<base::http::Response> send(const base::http::Request& request) const;

  // GET /api/v1/health, without a session token.
  [[nodiscard]] Result<ServerStatus> health() const;
  // GET /api/v1/me with `auth_token` exactly as received.
  [[nodiscard]] Result<UserProfile> current_user(std::string_view auth_token) const;

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& dev_token() const { return dev_token_; }
  const std::shared_ptr<base::http::Client>& client() const { return client_; }

 private:
  ApiClient() = default;

  std::string base_url_;
  std::optional<std::string> dev_token_;
  std::shared_ptr<base::http::Client> client_;
  desktop_update::RuntimeVersionState runtime_version_;
};

// Sends `request` and turns a transport failure into its text.
[[nodiscard]] Result<base::http::Response> send_request(const ApiClient& api, const base::http::Request& request);

}  // namespace norvelta::server
