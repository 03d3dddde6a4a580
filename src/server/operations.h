#pragma once
// The cloud client's side of the account, market, catalog and team
// commands: each checks its inputs in a fixed order, then calls the request
// operations of ApiClient. No request is made when a check fails, and
// nothing retries.
//
// The three installs (market, catalog, team) do all their network work
// first, then validate the package, prepare the agent's folder, take the
// installer lock only for the staged write and release it before they
// return. The caller drops the skill index snapshot after a success, once
// the lock is released; a failure leaves the snapshot alone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/cloud_records.h"
#include "server/records.h"
#include "server/server_state.h"
#include "server/sync_records.h"
#include "skills/install_target.h"
#include "skills/package.h"
#include "skills/plan.h"
#include "skills/skill_index.h"

namespace norvelta::server {

namespace fs = std::filesystem;
using skills::InstallResult;

inline constexpr std::string_view kTeamPackageMismatch = "server team package metadata mismatch";

// The install sequence shared by the market, catalog and team installs:
// validate `package` against `requested_key`, resolve the skill folder of
// `target` and make sure its parent exists ("Skill configuration
// directory"), then under the installer lock install the files (replacing
// an existing copy only with `overwrite`) and build the display path. The
// result names the validated package; callers that report another name
// set it themselves.
[[nodiscard]] Result<InstallResult> install_remote_package(const ServerState& state, const fs::path& home,
                                                           RemotePackage package, std::string_view requested_key,
                                                           InstallTarget target, bool overwrite);

// Market.
[[nodiscard]] Result<MarketResponse> list_market_skills_authenticated(const ServerState& state, std::string_view query,
                                                                      const std::optional<std::string>& category,
                                                                      std::optional<std::uint64_t> page,
                                                                      std::optional<std::uint64_t> page_size,
                                                                      std::string_view token);
// Installs without overwrite; the result's name is the slug.
[[nodiscard]] Result<InstallResult> install_market_skill_authenticated(const ServerState& state, const fs::path& home,
                                                                       std::string_view namespace_,
                                                                       std::string_view slug, InstallTarget target,
                                                                       std::string_view token);

// Catalog (no session token). Installs without overwrite; the result's name
// is the installed package's name.
[[nodiscard]] Result<CatalogResponse> list_catalog(const ServerState& state);
[[nodiscard]] Result<InstallResult> install_catalog_skill(const ServerState& state, const fs::path& home,
                                                          std::string_view slug, InstallTarget target);

// Synced skills.
[[nodiscard]] Result<SyncedSkillsResponse> list_synced_skills_authenticated(const ServerState& state,
                                                                            std::string_view token);

// Teams.
[[nodiscard]] Result<TeamsResponse> list_teams_authenticated(const ServerState& state, std::string_view token);
[[nodiscard]] Result<TeamSummary> create_team_authenticated(const ServerState& state, std::string_view name,
                                                            std::string_view token);
[[nodiscard]] Status update_team_name_authenticated(const ServerState& state, std::string_view team_id,
                                                    std::string_view name, std::string_view token);
[[nodiscard]] Status leave_team_authenticated(const ServerState& state, std::string_view team_id,
                                              std::string_view token);
[[nodiscard]] Status delete_team_authenticated(const ServerState& state, std::string_view team_id,
                                               std::string_view token);

// Team members and invitations.
[[nodiscard]] Result<TeamMembersResponse> list_team_members_authenticated(const ServerState& state,
                                                                          std::string_view team_id,
                                                                          std::string_view token);
[[nodiscard]] Result<TeamInvite> invite_team_member_authenticated(const ServerState& state, std::string_view team_id,
                                                                  std::string_view email, std::string_view token);
[[nodiscard]] Result<TeamInviteAcceptance> accept_team_invite_authenticated(const ServerState& state,
                                                                            std::string_view code,
                                                                            std::string_view token);
[[nodiscard]] Status remove_team_member_authenticated(const ServerState& state, std::string_view team_id,
                                                      std::string_view member_id, std::string_view token);
[[nodiscard]] Status transfer_team_authenticated(const ServerState& state, std::string_view team_id,
                                                 std::string_view user_id, std::string_view token);

// Team skills. Publishing reads the local skill through the index (without
// the installer lock) and changes nothing local. The install replaces an
// existing copy; its result is {skillKey, "team", displayPath}.
[[nodiscard]] Result<TeamSkillsResponse> list_team_skills_authenticated(const ServerState& state,
                                                                        std::string_view team_id,
                                                                        std::string_view token);
[[nodiscard]] Result<TeamSkill> publish_team_skill_authenticated(const ServerState& state,
                                                                 const skills::SkillIndexState& index,
                                                                 const fs::path& home, std::string_view team_id,
                                                                 std::string_view skill_path, std::string_view token);
[[nodiscard]] Result<InstallResult> install_team_skill_authenticated(const ServerState& state, const fs::path& home,
                                                                     std::string_view team_id,
                                                                     std::string_view skill_key, InstallTarget target,
                                                                     std::string_view token);
[[nodiscard]] Status delete_team_skill_authenticated(const ServerState& state, std::string_view team_id,
                                                     std::string_view skill_key, std::string_view token);

}  // namespace norvelta::server
