/*
 * Carries out the cloud commands: check the input, make one service call through state.api and,
 * for an install, write the delivered package to disk. The plain listings pass straight through,
 * while the market, catalog and team installs all meet in install_remote_package. The first step
 * that fails ends the command and its error is returned unchanged, so the order of the checks
 * decides which message the user sees. Only the disk write runs under the installer lock held in
 * the shared state; downloads finish before it is taken.
 */
#include "server/operations.h"

#include <utility>

#include "server/inputs.h"
#include "skills/install.h"
#include "skills/package.h"
#include "skills/roots.h"

namespace norvelta::server {

// Consumes the package and works from the validated copy alone. The order matters: both package
// checks come before the first step that deals with the target folder, so a rejected package
// leaves the disk as it was. The caller chooses through overwrite how an existing skill is
// treated.
Result<InstallResult> install_remote_package(const ServerState& state, const fs::path& home, RemotePackage package,
                                             std::string_view requested_key, InstallTarget target, bool overwrite) {
  auto validated = skills::validate_remote_package(std::move(package), requested_key);
  if (!validated) return fail(std::move(validated.error()));
  // A skill whose SKILL.md the scan cannot read would install and then show
  // only as an unreadable file that can be neither opened nor installed
  // again; it is refused before anything is written.
  if (auto readable = skills::check_package_skill_document(*validated); !readable) {
    return fail(std::move(readable.error()));
  }
  // The command's target decides; the package's own target only had to
  // be one of the known values.
  auto root = skills::install_target_root(home, target);
  if (!root) return fail(std::move(root.error()));
  // Runs on the parent of the skills root and before the lock is taken, so a failure here never
  // makes another install wait.
  if (auto ok = skills::ensure_real_directory(root->parent_path(), "Skill configuration directory"); !ok) {
    return fail(std::move(ok.error()));
  }
  // Declared outside the block below because it must outlive the lock guard, which is released at
  // the inner closing brace.
  InstallResult result;
  {
    auto guard = skills::take_installer_lock(*state.installer_lock, installer_lock_unavailable);
    if (!guard) return fail(std::move(guard.error()));
    // The installer still reads the whole validated package here, which is why its name and
    // version are moved out only after this call.
    auto installed = skills::install_package_with_overwrite(*root, *validated, overwrite);
    if (!installed) return fail(std::move(installed.error()));
    // Built from the path the installer returned, not from root, so it names the folder that was
    // actually used.
    result.display_path = skills::display_home_path(home, *installed);
  }
  // Needs no lock: only local values are touched from here on.
  result.name = std::move(validated->name);
  result.version = std::move(validated->version);
  return result;
}

// ---------------------------------------------------------------- market

Result<MarketResponse> list_market_skills_authenticated(const ServerState& state, std::string_view query,
                                                        const std::optional<std::string>& category,
                                                        std::optional<std::uint64_t> page,
                                                        std::optional<std::uint64_t> page_size,
                                                        std::string_view token) {
  auto checked = validate_market_query(query, category, page, page_size);
  if (!checked) return fail(std::move(checked.error()));
  // Sends the checked values, never the raw arguments. With page and size absent, the request
  // carries 1 and 24.
  return state.api.market_skills(checked->query, checked->category, checked->page, checked->page_size, token);
}

Result<InstallResult> install_market_skill_authenticated(const ServerState& state, const fs::path& home,
                                                         std::string_view namespace_, std::string_view slug,
                                                         InstallTarget target, std::string_view token) {
  // Tested before the download because the slug serves twice: in the request and as the key the
  // package is validated against.
  if (auto ok = validate_skill_key(slug); !ok) return fail(std::move(ok.error()));
  auto package = state.api.market_package(namespace_, slug, token);
  if (!package) return fail(std::move(package.error()));
  auto result = install_remote_package(state, home, std::move(*package), slug, target, false);
  // An error has to leave here, since the assignment below reaches into the result's value.
  if (!result) return result;
  // The market reports what the user asked for; the folder (displayPath)
  // carries the package's own name.
  result->name = std::string(slug);
  return result;
}

// --------------------------------------------------------------- catalog

Result<CatalogResponse> list_catalog(const ServerState& state) { return state.api.catalog(); }

// Follows the market install without a token and without renaming the result, so the name reported
// is the package's own.
Result<InstallResult> install_catalog_skill(const ServerState& state, const fs::path& home, std::string_view slug,
                                            InstallTarget target) {
  if (auto ok = validate_skill_key(slug); !ok) return fail(std::move(ok.error()));
  auto package = state.api.catalog_package(slug);
  if (!package) return fail(std::move(package.error()));
  return install_remote_package(state, home, std::move(*package), slug, target, false);
}

// --------------------------------------------------------- synced skills

Result<SyncedSkillsResponse> list_synced_skills_authenticated(const ServerState& state, std::string_view token) {
  return state.api.synced_skills(token);
}

// ----------------------------------------------------------------- teams

Result<TeamsResponse> list_teams_authenticated(const ServerState& state, std::string_view token) {
  return state.api.teams(token);
}

Result<TeamSummary> create_team_authenticated(const ServerState& state, std::string_view name, std::string_view token) {
  auto trimmed = validate_team_name(name);
  // An unusable name ends the command before any request. Otherwise the trimmed form is sent: "
  // Ops  " creates the team "Ops".
  if (!trimmed) return fail(std::move(trimmed.error()));
  return state.api.create_team(*trimmed, token);
}

Status update_team_name_authenticated(const ServerState& state, std::string_view team_id, std::string_view name,
                                      std::string_view token) {
  // The name is tested before the id.
  auto trimmed = validate_team_name(name);
  if (!trimmed) return fail(std::move(trimmed.error()));
  return state.api.update_team_name(team_id, *trimmed, token);
}

Status leave_team_authenticated(const ServerState& state, std::string_view team_id, std::string_view token) {
  // Leaving is the route "leave" below the team, whereas deleting the team has its own call; the
  // two take the same id and token, so take care not to mix them up.
  return state.api.delete_team_route(team_id, "leave", token);
}

Status delete_team_authenticated(const ServerState& state, std::string_view team_id, std::string_view token) {
  return state.api.delete_team(team_id, token);
}

// --------------------------------------------------------------- members

Result<TeamMembersResponse> list_team_members_authenticated(const ServerState& state, std::string_view team_id,
                                                            std::string_view token) {
  return state.api.team_members(team_id, token);
}

Result<TeamInvite> invite_team_member_authenticated(const ServerState& state, std::string_view team_id,
                                                    std::string_view email, std::string_view token) {
  // The e-mail is tested before the team id.
  auto normalised = validate_invite_email(email);
  if (!normalised) return fail(std::move(normalised.error()));
  // The body carries the trimmed, lower-cased form, so an e-mail typed in capitals gives the same
  // request as one in small letters.
  return state.api.invite_team_member(team_id, *normalised, token);
}

Result<TeamInviteAcceptance> accept_team_invite_authenticated(const ServerState& state, std::string_view code,
                                                              std::string_view token) {
  // Trimming lets a pasted code pass: 43 characters and a line break are 44 bytes, then 43 again.
  auto trimmed = validate_invite_code(code);
  if (!trimmed) return fail(std::move(trimmed.error()));
  return state.api.accept_team_invite(*trimmed, token);
}

Status remove_team_member_authenticated(const ServerState& state, std::string_view team_id, std::string_view member_id,
                                        std::string_view token) {
  // Team first, then member: both are string views, so swapped arguments would still compile.
  return state.api.remove_team_member(team_id, member_id, token);
}

Status transfer_team_authenticated(const ServerState& state, std::string_view team_id, std::string_view user_id,
                                   std::string_view token) {
  return state.api.transfer_team(team_id, user_id, token);
}

// ----------------------------------------------------------- team skills

Result<TeamSkillsResponse> list_team_skills_authenticated(const ServerState& state, std::string_view team_id,
                                                          std::string_view token) {
  return state.api.team_skills(team_id, token);
}

// Publishes a skill the index knows: the path only serves to find the entry, and the upload is
// packaged from that entry's summary. A path without an entry therefore fails before anything is
// packaged or sent.
Result<TeamSkill> publish_team_skill_authenticated(const ServerState& state, const skills::SkillIndexState& index,
                                                   const fs::path& home, std::string_view team_id,
                                                   std::string_view skill_path, std::string_view token) {
  auto found = index.find(home, skill_path);
  if (!found) return fail(std::move(found.error()));
  auto local = skills::local_skill_upload_from_summary(home, found->summary);
  if (!local) return fail(std::move(local.error()));
  // Checked after the local skill has been found and packaged, so a skill
  // that cannot be published is reported first.
  if (auto ok = validate_identifier(team_id, "team id"); !ok) return fail(std::move(ok.error()));
  // Filled by position, and name and description have the same type, so a swap would go unnoticed
  // by the compiler. The texts and files are moved, leaving local->body used up; local->skill_key
  // is left alone because the call below needs it.
  UploadSkill body{std::move(local->body.name), std::move(local->body.description), local->body.install_target,
                   std::move(local->body.files), std::move(local->body.sha256)};
  return state.api.upload_team_skill(team_id, local->skill_key, body, token);
}

// Both ids are tested before the request, the skill key first, so with two bad values the key's
// error is the one reported.
Result<InstallResult> install_team_skill_authenticated(const ServerState& state, const fs::path& home,
                                                       std::string_view team_id, std::string_view skill_key,
                                                       InstallTarget target, std::string_view token) {
  if (auto ok = validate_skill_key(skill_key); !ok) return fail(std::move(ok.error()));
  if (auto ok = validate_identifier(team_id, "team id"); !ok) return fail(std::move(ok.error()));
  auto delivered = state.api.team_skill_package(team_id, skill_key, token);
  if (!delivered) return fail(std::move(delivered.error()));
  // An exact comparison, so "Tools" delivered for "tools" is refused. It has to come before
  // delivered->name is moved away below.
  if (delivered->name != skill_key) return fail(std::string(kTeamPackageMismatch));
  // The delivered team skill is reshaped into the form the shared install takes. "team" is a fixed
  // text, not something the service sent, and the target is the command's own, so package and
  // install agree on it.
  RemotePackage package{
      std::string(skill_key),       std::move(delivered->name), std::move(delivered->description), "team", target,
      std::move(delivered->sha256), std::move(delivered->files)};
  // Passes true for overwrite where the market and catalog installs pass false.
  auto result = install_remote_package(state, home, std::move(package), skill_key, target, true);
  if (!result) return result;
  // Reports the requested key whatever name the validated package ended up with.
  result->name = std::string(skill_key);
  return result;
}

// Works on the service alone: it takes no home folder, so a copy installed earlier is not handled
// here.
Status delete_team_skill_authenticated(const ServerState& state, std::string_view team_id, std::string_view skill_key,
                                       std::string_view token) {
  return state.api.delete_team_skill(team_id, skill_key, token);
}

}  // namespace norvelta::server
