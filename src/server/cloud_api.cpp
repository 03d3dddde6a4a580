// The request operations of the cloud API beyond health and profile: the
// market, the catalog, synced skills, package delivery and the teams. Each
// checks the values it puts into a path, sends one request (two for a
// package download) and reads the answer by the shared rules.
#include <cstdint>
#include <string>
#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "server/api_client.h"
#include "server/inputs.h"
#include "server/responses.h"

namespace norvelta::server {

namespace {

constexpr std::string_view kDeliveryPrefix = "/api/v1/delivery/packages/";

template <class Body>
base::http::Request with_json_body(base::http::Request request, const Body& body) {
  request.headers.push_back({"content-type", "application/json"});
  request.body = base::json::write(body);
  return request;
}

// Sends a request and reads its 2xx answer as one record.
template <class Record>
Result<Record> json_call(const ApiClient& api, const base::http::Request& request, std::size_t limit) {
  auto response = send_request(api, request);
  if (!response) return fail(std::move(response.error()));
  return response_json<Record>(std::move(*response), limit);
}

// Sends a request whose 2xx answer is all there is to know; its body is
// dropped unread.
Status success_call(const ApiClient& api, const base::http::Request& request) {
  auto response = send_request(api, request);
  if (!response) return fail(std::move(response.error()));
  auto ok = ensure_success(std::move(*response));
  if (!ok) return fail(std::move(ok.error()));
  return {};
}

std::string team_path(std::string_view team_id) { return "/api/v1/teams/" + std::string(team_id); }

// Whether a resolved delivery URL may be fetched: it must point at the API
// origin's own delivery route for exactly this digest and carry a delivery
// token. Everything is compared on the parsed form, so spellings that the
// parser folds ("\", tabs, dot segments, a written-out default port) are
// judged as what they resolve to.
bool trusted_delivery_url(const base::Url& url, const base::Url& api, std::string_view sha256) {
  if (url.scheme != api.scheme || url.host != api.host || url.port_or_default() != api.port_or_default()) {
    return false;
  }
  if (!url.username.empty() || !url.password.empty() || url.fragment) return false;
  if (url.path.size() < kDeliveryPrefix.size() || !url.path.starts_with(kDeliveryPrefix)) return false;
  // An empty digest would let the bare prefix (ending in "/") through.
  if (sha256.empty()) return false;
  std::string_view last = std::string_view(url.path).substr(url.path.rfind('/') + 1);
  if (last != sha256) return false;
  for (const auto& [name, value] : base::parse_form_urlencoded(url.query.value_or(""))) {
    if (name == "token" && !value.empty()) return true;
  }
  return false;
}

// Whether a delivery URL failed to parse only because it names a scheme
// other than http and https ("ftp:", "javascript:"): such a URL is readable,
// just not one this client fetches.
bool other_scheme(const Error& parse_error) { return parse_error.kind() == ErrorKind::unsupported_scheme; }

}  // namespace

// ------------------------------------------------------------- delivery

Result<StoredDownload> ApiClient::delivery_package(const PackageDownload& download, const DocumentGate& gate) const {
  if (download.revision == 0 || base::trim_white_space(download.expires_at).empty()) {
    return fail("server delivery metadata is invalid");
  }
  auto api = base::parse_url(base_url_ + "/");
  if (!api) return fail("server base URL is invalid");
  auto url = base::parse_url(download.url, &*api);
  if (!url) {
    return fail(other_scheme(url.error()) ? "server delivery URL is not trusted" : "server delivery URL is invalid");
  }
  if (!trusted_delivery_url(*url, *api, download.sha256)) return fail("server delivery URL is not trusted");

  // Our own serialisation of what was judged, never the text as received;
  // the delivery token in its query is the only credential it carries. A
  // redirect may lead only within the API origin, so that token goes
  // nowhere else.
  base::http::Request request;
  request.method = "GET";
  request.url = url->href();
  auto response = send_request(*this, request, "server delivery URL is not trusted");
  if (!response) return fail(std::move(response.error()));
  auto ok = ensure_success(std::move(*response));
  if (!ok) return fail(std::move(ok.error()));
  std::uint64_t most_bytes = kPackageDocumentLimit;
  if (gate) {
    // A declared length counts only where it frames the body (not beside a
    // transfer coding, which libcurl reads to its own end); otherwise the
    // body may run to the document limit, and room for that much is asked.
    auto declared = ok->content_length();
    if (declared && *declared > kPackageDocumentLimit) return fail(std::string(kResponseTooLarge));
    most_bytes = declared.value_or(kPackageDocumentLimit);
    if (!gate(most_bytes)) return fail(std::string(kDownloadGivenUp));
  }
  // Never more than the room asked for: a body that runs past it is refused
  // as too large, whatever its framing said.
  auto body = read_body_limited(std::move(*ok), static_cast<std::size_t>(most_bytes));
  if (!body) return fail(std::move(body.error()));
  auto stored = read_stored_download(*body);
  // The text is not needed once it is read; the files' Base64 goes on.
  body->clear();
  body->shrink_to_fit();
  if (!stored) return fail(std::string(kInvalidJson));
  if (stored->sha256 != download.sha256) return fail("server delivery package digest mismatch");
  return std::move(*stored);
}

// -------------------------------------------------------- synced skills

Result<SyncedSkillsResponse> ApiClient::synced_skills(std::string_view token) const {
  return json_call<SyncedSkillsResponse>(*this, authenticated_request("GET", "/api/v1/sync/skills", token),
                                         kApiJsonLimit);
}

Result<DeliveredPackage> ApiClient::sync_package(std::string_view token, std::string_view key,
                                                 const DocumentGate& gate) const {
  auto path = "/api/v1/sync/skills/" + std::string(key) + "/download";
  auto download = json_call<PackageDownload>(*this, authenticated_request("GET", path, token), kApiJsonLimit);
  if (!download) return fail(std::move(download.error()));
  auto stored = delivery_package(*download, gate);
  if (!stored) return fail(std::move(stored.error()));
  return delivered_package(std::move(*download), std::move(*stored));
}

Status ApiClient::upload_skill(std::string_view token, std::string_view key, const UploadSkill& upload) const {
  auto path = "/api/v1/sync/skills/" + std::string(key);
  return success_call(*this, with_json_body(authenticated_request("PUT", path, token), upload));
}

// --------------------------------------------------------------- market

Result<MarketResponse> ApiClient::market_skills(std::string_view query, const std::optional<std::string>& category,
                                                std::uint64_t page, std::uint64_t page_size,
                                                std::string_view token) const {
  auto url = base::parse_url(base_url_ + "/api/v1/market/skills");
  if (!url) return fail("market URL is invalid");
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!query.empty()) pairs.emplace_back("q", std::string(query));
  if (category && !category->empty()) pairs.emplace_back("category", *category);
  pairs.emplace_back("page", std::to_string(page));
  pairs.emplace_back("pageSize", std::to_string(page_size));
  std::string path = url->path + "?" + base::serialize_form_urlencoded(pairs);
  return json_call<MarketResponse>(*this, authenticated_request("GET", path, token), kApiJsonLimit);
}

Result<RemotePackage> ApiClient::market_package(std::string_view namespace_, std::string_view slug,
                                                std::string_view token) const {
  if (auto ok = validate_registry_identifier(namespace_, "Smithery namespace"); !ok) return fail(ok.error());
  if (auto ok = validate_registry_identifier(slug, "Smithery slug"); !ok) return fail(ok.error());
  auto path = "/api/v1/market/skills/" + std::string(namespace_) + "/" + std::string(slug) + "/package";
  return json_call<RemotePackage>(*this, authenticated_request("GET", path, token), kPackageDocumentLimit);
}

// -------------------------------------------------------------- catalog

Result<CatalogResponse> ApiClient::catalog() const {
  return json_call<CatalogResponse>(*this, authenticated_request("GET", "/api/v1/catalog", std::nullopt),
                                    kApiJsonLimit);
}

Result<RemotePackage> ApiClient::catalog_package(std::string_view slug) const {
  auto path = "/api/v1/catalog/" + std::string(slug) + "/package";
  return json_call<RemotePackage>(*this, authenticated_request("GET", path, std::nullopt), kPackageDocumentLimit);
}

// ---------------------------------------------------------------- teams

Result<TeamsResponse> ApiClient::teams(std::string_view token) const {
  return json_call<TeamsResponse>(*this, authenticated_request("GET", "/api/v1/teams", token), kApiJsonLimit);
}

Result<TeamSummary> ApiClient::create_team(std::string_view name, std::string_view token) const {
  auto request = with_json_body(authenticated_request("POST", "/api/v1/teams", token), CreateTeam{std::string(name)});
  return json_call<TeamSummary>(*this, request, kApiJsonLimit);
}

Status ApiClient::update_team_name(std::string_view team_id, std::string_view name, std::string_view token) const {
  if (auto ok = validate_identifier(team_id, "team id"); !ok) return ok;
  return success_call(*this, with_json_body(authenticated_request("PATCH", team_path(team_id), token),
                                            CreateTeam{std::string(name)}));
}

Status ApiClient::delete_team_route(std::string_view team_id, std::string_view route, std::string_view token) const {
  if (auto ok = validate_identifier(team_id, "team id"); !ok) return ok;
  return success_call(*this, authenticated_request("DELETE", team_path(team_id) + "/" + std::string(route), token));
}

Status ApiClient::delete_team(std::string_view team_id, std::string_view token) const {
  if (auto ok = validate_identifier(team_id, "team id"); !ok) return ok;
  return success_call(*this, authenticated_request("DELETE", team_path(team_id), token));
}

// -------------------------------------------------------------- members

Result<TeamMembersResponse> ApiClient::team_members(std::string_view team_id, std::string_view token) const {
  if (auto ok = validate_identifier(team_id, "team id"); !ok) return fail(ok.error());
  return json_call<TeamMembersResponse>(*this, authenticated_request("GET", team_path(team_id) + "/members", token),
                                        kApiJsonLimit);
}

Result<TeamInvite> ApiClient::invite_team_member(std::string_view team_id, std::string_view email,
                                                 std::string_view token) const {
  if (auto ok = validate_identifier(team_id, "team id"); !ok) return fail(ok.error());
  auto request = with_json_body(authenticated_request("POST", team_path(team_id) + "/invites", token),
                                InviteTeamMember{std::string(email)});
  return json_call<TeamInvite>(*this, request, kApiJsonLimit);
}

Result<TeamInviteAcceptance> ApiClient::accept_team_invite(std::string_view code, std::string_view token) const {
  auto request = with_json_body(authenticated_request("POST", "/api/v1/team-invites/accept", token),
                                AcceptTeamInvite{std::string(code)});
  return json_call<TeamInviteAcceptance>(*this, request, kApiJsonLimit);
}

Status ApiClient::remove_team_member(std::string_view team_id, std::string_view member_id,
                                     std::string_view token) const {
  if (auto ok = validate_identifier(team_id, "team id"); !ok) return ok;
  if (auto ok = validate_identifier(member_id, "member id"); !ok) return ok;
  return success_call(*this, authenticated_request("DELETE", team_path(team_id) + "/members/" + std::string(member_id),
                                                   token));
}

Status ApiClient::transfer_team(std::string_view team_id, std::string_view user_id, std::string_view token) const {
  if (auto ok = validate_identifier(team_id, "team id"); !ok) return ok;
  if (auto ok = validate_identifier(user_id, "user id"); !ok) return ok;
  return success_call(*this, with_json_body(authenticated_request("PATCH", team_path(team_id) + "/owner", token),
                                            TransferTeam{std::string(user_id)}));
}

// ---------------------------------------------------------- team skills

Result<TeamSkillsResponse> ApiClient::team_skills(std::string_view team_id, std::string_view token) const {
  if (auto ok = validate_identifier(team_id, "team id"); !ok) return fail(ok.error());
  return json_call<TeamSkillsResponse>(*this, authenticated_request("GET", team_path(team_id) + "/skills", token),
                                       kApiJsonLimit);
}

Result<TeamSkill> ApiClient::upload_team_skill(std::string_view team_id, std::string_view key,
                                               const UploadSkill& upload, std::string_view token) const {
  if (auto ok = validate_identifier(team_id, "team id"); !ok) return fail(ok.error());
  if (auto ok = validate_skill_key(key); !ok) return fail(ok.error());
  auto path = team_path(team_id) + "/skills/" + std::string(key);
  return json_call<TeamSkill>(*this, with_json_body(authenticated_request("PUT", path, token), upload), kApiJsonLimit);
}

Result<DeliveredPackage> ApiClient::team_skill_package(std::string_view team_id, std::string_view key,
                                                       std::string_view token) const {
  if (auto ok = validate_identifier(team_id, "team id"); !ok) return fail(ok.error());
  if (auto ok = validate_skill_key(key); !ok) return fail(ok.error());
  auto path = team_path(team_id) + "/skills/" + std::string(key) + "/download";
  auto download = json_call<PackageDownload>(*this, authenticated_request("GET", path, token), kApiJsonLimit);
  if (!download) return fail(std::move(download.error()));
  auto stored = delivery_package(*download);
  if (!stored) return fail(std::move(stored.error()));
  return delivered_package(std::move(*download), std::move(*stored));
}

Status ApiClient::delete_team_skill(std::string_view team_id, std::string_view key, std::string_view token) const {
  if (auto ok = validate_identifier(team_id, "team id"); !ok) return ok;
  if (auto ok = validate_skill_key(key); !ok) return ok;
  return success_call(*this,
                      authenticated_request("DELETE", team_path(team_id) + "/skills/" + std::string(key), token));
}

}  // namespace norvelta::server
