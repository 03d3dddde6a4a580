#pragma once
// The one authenticated client of the cloud API. It holds the compiled API
// origin, the optional developer token, the shared HTTP client and the
// handles of the running interface's version, which it reads afresh for the
// headers of every request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/http.h"
#include "base/result.h"
#include "base/runtime_version_state.h"
#include "server/cloud_records.h"
#include "server/records.h"
#include "server/sync_records.h"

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

// Lets the caller of a package download hold back its body until there is
// room for it. Called once the answer's head is in (a success, within the
// document limit) and before any of its body is read, with the most bytes
// the body can take: its length when a Content-Length alone frames it, else
// the limit. A body that runs past that fails as too large, so it never
// holds more than was granted. It may wait; false gives the download up,
// which then fails with kDownloadGivenUp.
using DocumentGate = std::function<bool(std::uint64_t most_bytes)>;
inline constexpr std::string_view kDownloadGivenUp = "package download given up";

class ApiClient {
 public:
  // Checks the origin, builds the HTTP client and reads the developer
  // token. Fails with "compiled API URL is invalid", "compiled API URL must
  // be an http(s) origin without credentials", "remote API URL must use
  // https" or "failed to create server client: " and the cause.
  [[nodiscard]] static Result<ApiClient> create(base::RuntimeVersionState versions, const ApiClientSettings& settings);

  // A request for `method` and `path` (which begins with "/" and may carry
  // a query) with the version headers and, when a token applies, the
  // bearer token: `token` when given (even empty), else the developer
  // token, else none. It never fails; a URL or token that cannot be sent
  // makes send() fail without any traffic.
  base::http::Request authenticated_request(std::string_view method, std::string_view path,
                                            std::optional<std::string_view> token) const;

  // Sends a request through the shared HTTP client. Redirects are followed
  // hop by hop and only within the request's origin, which for every
  // request of this client is the API origin (same scheme, host and port,
  // no user information): a redirect anywhere else ends the request as a
  // transport failure before that host is contacted, with `left_origin`
  // (when given) set, so no bearer token, delivery token or body reaches
  // another host and no other host's answer is taken for the service's. A
  // request that asks for no redirects gets the 3xx answer.
  base::http::TransportResult<base::http::Response> send(const base::http::Request& request,
                                                         bool* left_origin = nullptr) const;

  // GET /api/v1/health, without a session token.
  [[nodiscard]] Result<ServerStatus> health() const;
  // GET /api/v1/me with `auth_token` exactly as received.
  [[nodiscard]] Result<UserProfile> current_user(std::string_view auth_token) const;

  // Every operation below with a token sends it as the bearer token exactly
  // as given (the developer token is never used for them); ids and skill
  // keys are checked here before they go into a path, and go in as given.

  // Package delivery. Checks the download record's metadata and the trust
  // of its URL (same scheme, host and port as the API origin, no user
  // information or fragment, a path under /api/v1/delivery/packages/ ending
  // in the record's digest, a non-empty `token` query value), then fetches
  // our own serialisation of the parsed URL without the bearer token and
  // the version headers, reads up to the package document limit and checks that the document
  // names the same digest. An untrusted URL costs no request. Redirects are
  // followed only within the API origin; one to another origin fails as an
  // untrusted URL without contacting it. `gate`, when given, decides when
  // the document's body is read.
  [[nodiscard]] Result<StoredDownload> delivery_package(const PackageDownload& download,
                                                        const DocumentGate& gate = {}) const;

  // Synced skills. GET /api/v1/sync/skills.
  [[nodiscard]] Result<SyncedSkillsResponse> synced_skills(std::string_view token) const;
  // GET /api/v1/sync/skills/{key}/download, then the delivery of its record.
  [[nodiscard]] Result<DeliveredPackage> sync_package(std::string_view token, std::string_view key,
                                                      const DocumentGate& gate = {}) const;
  // PUT /api/v1/sync/skills/{key} with the upload body; any 2xx succeeds.
  [[nodiscard]] Status upload_skill(std::string_view token, std::string_view key, const UploadSkill& upload) const;

  // Market. GET /api/v1/market/skills with the query pairs q, category
  // (each only when not empty), page and pageSize, form-encoded.
  [[nodiscard]] Result<MarketResponse> market_skills(std::string_view query, const std::optional<std::string>& category,
                                                     std::uint64_t page, std::uint64_t page_size,
                                                     std::string_view token) const;
  // GET /api/v1/market/skills/{namespace}/{slug}/package (up to the package document limit),
  // after the registry identifier rule on both parts.
  [[nodiscard]] Result<RemotePackage> market_package(std::string_view namespace_, std::string_view slug,
                                                     std::string_view token) const;

  // Catalog, without a session token. GET /api/v1/catalog.
  [[nodiscard]] Result<CatalogResponse> catalog() const;
  // GET /api/v1/catalog/{slug}/package (up to the package document limit).
  [[nodiscard]] Result<RemotePackage> catalog_package(std::string_view slug) const;

  // Teams.
  [[nodiscard]] Result<TeamsResponse> teams(std::string_view token) const;
  [[nodiscard]] Result<TeamSummary> create_team(std::string_view name, std::string_view token) const;
  [[nodiscard]] Status update_team_name(std::string_view team_id, std::string_view name, std::string_view token) const;
  // DELETE /api/v1/teams/{teamId}/{route}.
  [[nodiscard]] Status delete_team_route(std::string_view team_id, std::string_view route,
                                         std::string_view token) const;
  [[nodiscard]] Status delete_team(std::string_view team_id, std::string_view token) const;

  // Team members and invitations.
  [[nodiscard]] Result<TeamMembersResponse> team_members(std::string_view team_id, std::string_view token) const;
  [[nodiscard]] Result<TeamInvite> invite_team_member(std::string_view team_id, std::string_view email,
                                                      std::string_view token) const;
  [[nodiscard]] Result<TeamInviteAcceptance> accept_team_invite(std::string_view code, std::string_view token) const;
  [[nodiscard]] Status remove_team_member(std::string_view team_id, std::string_view member_id,
                                          std::string_view token) const;
  [[nodiscard]] Status transfer_team(std::string_view team_id, std::string_view user_id, std::string_view token) const;

  // Team skills.
  [[nodiscard]] Result<TeamSkillsResponse> team_skills(std::string_view team_id, std::string_view token) const;
  [[nodiscard]] Result<TeamSkill> upload_team_skill(std::string_view team_id, std::string_view key,
                                                    const UploadSkill& upload, std::string_view token) const;
  // GET .../skills/{key}/download, then the delivery of its record.
  [[nodiscard]] Result<DeliveredPackage> team_skill_package(std::string_view team_id, std::string_view key,
                                                            std::string_view token) const;
  [[nodiscard]] Status delete_team_skill(std::string_view team_id, std::string_view key, std::string_view token) const;

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& dev_token() const { return dev_token_; }
  const std::shared_ptr<base::http::Client>& client() const { return client_; }

 private:
  ApiClient() = default;

  std::string base_url_;
  std::optional<std::string> dev_token_;
  std::shared_ptr<base::http::Client> client_;
  base::RuntimeVersionState runtime_version_;
};

// Sends `request` and turns a transport failure into its text. A redirect
// that leaves the API origin fails with `foreign_redirect` when given, else
// with the text of any other transport failure ("server request failed").
[[nodiscard]] Result<base::http::Response> send_request(const ApiClient& api, const base::http::Request& request,
                                                        std::optional<std::string_view> foreign_redirect = {});

}  // namespace norvelta::server
