#pragma once
// The records of the market, the catalog and the teams: read from the
// cloud service and handed to the interface as they were read.
//
// Reading rules (every record here): one JSON object; unknown keys are
// skipped whatever their value; a listed key that occurs twice, a missing
// required key or null in a required key rejects the whole answer; texts
// only from strings, counts only from unsigned integers within 64 bits.
// Optional keys (marked below) accept absent and null alike. The caller
// answers every rejection with "server returned invalid JSON".
//
// Writing rules: compact JSON, keys in declared order, an absent optional
// value as null; keys the service added are not passed on.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "skills/install_target.h"

namespace norvelta::server {

using skills::InstallTarget;

// ---------------------------------------------------------------- market

// One entry of the community market.
struct MarketSkill {
  std::string external_id;  // "externalId"
  std::string namespace_;   // "namespace": first path part of a market install
  std::string slug;         // second path part, and the requested skill name
  std::string display_name;  // "displayName"
  std::string description;
  std::vector<std::string> categories;
  double quality_score = 0;  // "qualityScore": any JSON number
  bool verified = false;
  std::uint64_t stars = 0;
  std::uint64_t activations = 0;
  std::optional<std::string> repo_url;  // "repoUrl": optional
};

constexpr auto json_fields(base::json::Tag<MarketSkill>) {
  using base::json::field;
  return base::json::fields(field("externalId", &MarketSkill::external_id),
                            field("namespace", &MarketSkill::namespace_), field("slug", &MarketSkill::slug),
                            field("displayName", &MarketSkill::display_name),
                            field("description", &MarketSkill::description),
                            field("categories", &MarketSkill::categories),
                            field("qualityScore", &MarketSkill::quality_score),
                            field("verified", &MarketSkill::verified), field("stars", &MarketSkill::stars),
                            field("activations", &MarketSkill::activations), field("repoUrl", &MarketSkill::repo_url));
}

// One page of the market; `page` and `pageSize` are the service's values.
struct MarketResponse {
  std::vector<MarketSkill> skills;
  std::uint64_t page = 0;
  std::uint64_t page_size = 0;  // "pageSize"
  std::uint64_t total = 0;
  std::uint64_t total_pages = 0;  // "totalPages"
};

constexpr auto json_fields(base::json::Tag<MarketResponse>) {
  using base::json::field;
  return base::json::fields(field("skills", &MarketResponse::skills), field("page", &MarketResponse::page),
                            field("pageSize", &MarketResponse::page_size), field("total", &MarketResponse::total),
                            field("totalPages", &MarketResponse::total_pages));
}

// --------------------------------------------------------------- catalog

struct CatalogSkill {
  std::string slug;
  std::string name;
  std::string description;
  std::string version;
  std::string sha256;
};

constexpr auto json_fields(base::json::Tag<CatalogSkill>) {
  using base::json::field;
  return base::json::fields(field("slug", &CatalogSkill::slug), field("name", &CatalogSkill::name),
                            field("description", &CatalogSkill::description), field("version", &CatalogSkill::version),
                            field("sha256", &CatalogSkill::sha256));
}

struct CatalogResponse {
  std::vector<CatalogSkill> skills;
  std::uint64_t total = 0;  // as the service reports it
};

constexpr auto json_fields(base::json::Tag<CatalogResponse>) {
  using base::json::field;
  return base::json::fields(field("skills", &CatalogResponse::skills), field("total", &CatalogResponse::total));
}

// ----------------------------------------------------------------- teams

// The signed-in user's role in a team: exactly "owner" or "member".
enum class TeamRole { owner, member };
inline constexpr std::array<TeamRole, 2> kTeamRoles = {TeamRole::owner, TeamRole::member};
std::string_view team_role_name(TeamRole role);
inline auto json_enum(base::json::Tag<TeamRole>) { return base::json::enum_names(kTeamRoles, team_role_name); }

struct TeamCounts {
  std::uint64_t members = 0;
  std::uint64_t skills = 0;
};

constexpr auto json_fields(base::json::Tag<TeamCounts>) {
  using base::json::field;
  return base::json::fields(field("members", &TeamCounts::members), field("skills", &TeamCounts::skills));
}

struct TeamSummary {
  std::string id;
  std::string name;
  std::string owner_id;  // "ownerId"
  TeamRole role = TeamRole::member;
  TeamCounts count;  // "_count"
};

constexpr auto json_fields(base::json::Tag<TeamSummary>) {
  using base::json::field;
  return base::json::fields(field("id", &TeamSummary::id), field("name", &TeamSummary::name),
                            field("ownerId", &TeamSummary::owner_id), field("role", &TeamSummary::role),
                            field("_count", &TeamSummary::count));
}

struct TeamsResponse {
  std::vector<TeamSummary> teams;
  std::uint64_t total = 0;
};

constexpr auto json_fields(base::json::Tag<TeamsResponse>) {
  using base::json::field;
  return base::json::fields(field("teams", &TeamsResponse::teams), field("total", &TeamsResponse::total));
}

// Body of creating and of renaming a team: the trimmed name.
struct CreateTeam {
  std::string name;
};

constexpr auto json_fields(base::json::Tag<CreateTeam>) {
  return base::json::fields(base::json::field("name", &CreateTeam::name));
}

struct TeamMember {
  std::string user_id;  // "userId"
  std::string email;
  std::optional<std::string> display_name;  // "displayName": optional
  std::string joined_at;                    // "joinedAt": carried as text
};

constexpr auto json_fields(base::json::Tag<TeamMember>) {
  using base::json::field;
  return base::json::fields(field("userId", &TeamMember::user_id), field("email", &TeamMember::email),
                            field("displayName", &TeamMember::display_name), field("joinedAt", &TeamMember::joined_at));
}

struct TeamMembersResponse {
  std::vector<TeamMember> members;
  std::uint64_t total = 0;
};

constexpr auto json_fields(base::json::Tag<TeamMembersResponse>) {
  using base::json::field;
  return base::json::fields(field("members", &TeamMembersResponse::members),
                            field("total", &TeamMembersResponse::total));
}

struct TeamInvite {
  std::string code;  // passed on as received
  std::uint64_t expires_in_seconds = 0;  // "expiresInSeconds"
};

constexpr auto json_fields(base::json::Tag<TeamInvite>) {
  using base::json::field;
  return base::json::fields(field("code", &TeamInvite::code),
                            field("expiresInSeconds", &TeamInvite::expires_in_seconds));
}

struct TeamInviteAcceptance {
  std::string team_id;  // "teamId"
  bool joined = false;
};

constexpr auto json_fields(base::json::Tag<TeamInviteAcceptance>) {
  using base::json::field;
  return base::json::fields(field("teamId", &TeamInviteAcceptance::team_id),
                            field("joined", &TeamInviteAcceptance::joined));
}

// Request bodies of the member commands.
struct InviteTeamMember {
  std::string email;  // trimmed and lower-cased
};
constexpr auto json_fields(base::json::Tag<InviteTeamMember>) {
  return base::json::fields(base::json::field("email", &InviteTeamMember::email));
}

struct AcceptTeamInvite {
  std::string code;  // trimmed
};
constexpr auto json_fields(base::json::Tag<AcceptTeamInvite>) {
  return base::json::fields(base::json::field("code", &AcceptTeamInvite::code));
}

struct TransferTeam {
  std::string user_id;  // "userId"
};
constexpr auto json_fields(base::json::Tag<TransferTeam>) {
  return base::json::fields(base::json::field("userId", &TransferTeam::user_id));
}

// ----------------------------------------------------------- team skills

struct TeamPublisher {
  std::string user_id;  // "userId"
  std::string email;
  std::optional<std::string> display_name;  // "displayName": optional
};

constexpr auto json_fields(base::json::Tag<TeamPublisher>) {
  using base::json::field;
  return base::json::fields(field("userId", &TeamPublisher::user_id), field("email", &TeamPublisher::email),
                            field("displayName", &TeamPublisher::display_name));
}

struct TeamSkill {
  std::string skill_key;  // "skillKey"
  std::string name;
  std::string description;
  InstallTarget install_target = InstallTarget::agents;  // "installTarget"
  std::string sha256;
  std::uint64_t revision = 0;
  TeamPublisher publisher;
  std::string created_at;  // "createdAt": passed on unparsed
  std::string updated_at;  // "updatedAt": passed on unparsed
};

constexpr auto json_fields(base::json::Tag<TeamSkill>) {
  using base::json::field;
  return base::json::fields(field("skillKey", &TeamSkill::skill_key), field("name", &TeamSkill::name),
                            field("description", &TeamSkill::description),
                            field("installTarget", &TeamSkill::install_target), field("sha256", &TeamSkill::sha256),
                            field("revision", &TeamSkill::revision), field("publisher", &TeamSkill::publisher),
                            field("createdAt", &TeamSkill::created_at), field("updatedAt", &TeamSkill::updated_at));
}

struct TeamSkillsResponse {
  std::vector<TeamSkill> skills;
  std::uint64_t total = 0;
};

constexpr auto json_fields(base::json::Tag<TeamSkillsResponse>) {
  using base::json::field;
  return base::json::fields(field("skills", &TeamSkillsResponse::skills), field("total", &TeamSkillsResponse::total));
}

}  // namespace norvelta::server
