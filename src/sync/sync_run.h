#pragma once
// The skill sync's commands: the sync switch and uploads of local skills,
// the on-demand downloads of synced skills, and the full sync run that
// registers the device, reads the change feed page by page
// (sync/sync_pipeline.h) and applies each changed skill through the
// journalled install (sync/sync_install.h).
//
// Network work never happens under the installer lock: every package is
// fetched and validated first, then the lock is taken for the one skill's
// local install. The callers drop the index snapshot afterwards, when the
// functions here say that a skill was installed.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/file_system.h"
#include "base/result.h"
#include "server/server_state.h"
#include "server/sync_records.h"
#include "skills/package.h"
#include "skills/skill_index.h"
#include "sync/sync_install.h"
#include "sync/sync_state.h"

namespace norvelta::sync {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxPagesPerRun = 100;

// ------------------------------------------------------------ device, policy

// COMPUTERNAME, else HOSTNAME (valid UTF-8 only), trimmed and cut to 100
// characters; "norvelta on linux" when nothing is left.
std::string device_name(const base::Environment& env);

// POST /api/v1/devices; any 2xx answer succeeds, its body unread.
[[nodiscard]] Status register_device(const server::ApiClient& api, std::string_view token,
                                     const server::DeviceRegistration& device);

// PATCH /api/v1/sync/skills/{key}/policy with {"enabled":...}.
[[nodiscard]] Status set_policy(const server::ApiClient& api, std::string_view key, std::string_view token,
                                bool enabled);

// ------------------------------------------------------------ uploads

std::set<std::string> duplicate_names(const std::vector<std::string>& keys);

[[nodiscard]] Result<server::SyncResult> set_skill_sync_with_token(const server::ServerState& state,
                                                                   const skills::SkillIndexState& index,
                                                                   const fs::path& home, std::string_view skill_path,
                                                                   bool enabled, std::string_view token);

[[nodiscard]] Result<server::BatchTransferResult> upload_local_skills_authenticated(
    const server::ServerState& state, const skills::SkillIndexState& index, const fs::path& home,
    const std::vector<std::string>& skill_paths, std::string_view token);

// ------------------------------------------------------------ downloads

[[nodiscard]] Status download_cloud_skill_to_root(const server::ServerState& state, const fs::path& root,
                                                  const server::SyncedSkill& skill, std::string_view token);

// Both drop the index snapshot themselves after installing (once the
// installer lock is released).
[[nodiscard]] Result<server::BatchTransferResult> download_cloud_skills_authenticated(
    const server::ServerState& state, const skills::SkillIndexState& index, const fs::path& home,
    skills::InstallTarget target, std::string_view token);
[[nodiscard]] Status download_cloud_skill_authenticated(const server::ServerState& state,
                                                        const skills::SkillIndexState& index, const fs::path& home,
                                                        std::string_view skill_key, skills::InstallTarget target,
                                                        std::string_view token);

// ------------------------------------------------------------ full sync

struct SyncNowResult {
  std::string device_key;       // "deviceKey"
  std::string previous_cursor;  // "previousCursor"
  std::string next_cursor;      // "nextCursor"
  std::uint64_t changes = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t skipped = 0;
};

constexpr auto json_fields(base::json::Tag<SyncNowResult>) {
  using base::json::field;
  return base::json::fields(field("deviceKey", &SyncNowResult::device_key),
                            field("previousCursor", &SyncNowResult::previous_cursor),
                            field("nextCursor", &SyncNowResult::next_cursor), field("changes", &SyncNowResult::changes),
                            field("downloaded", &SyncNowResult::downloaded),
                            field("unchanged", &SyncNowResult::unchanged), field("skipped", &SyncNowResult::skipped));
}

// Two windows of the same person (two sessions sharing the home folder)
// may run full syncs at once. The installer lock orders their file work,
// and each run reads the sync state again whenever it takes the lock, as
// the other may have saved it since.

// Of two valid cursors, `theirs` when it is further on, else `mine`.
std::string later_cursor(const std::string& mine, const std::string& theirs);

// Takes the state just read from disk (`saved`) as what the run knows
// (`known`), but never moves the cursor back: the further of the two
// positions stays (a run saves a position only once every change before it
// is applied, by it or by the other window). Answers, for each of `items`,
// whether another window installed a later revision of that skill than the
// one this run fetched: its saved entry changed since the run knew it, has
// the package's install target and a higher revision. Installing the older
// package would undo that window's work, so such a skill is left as it is.
std::vector<bool> adopt_saved_state(LocalSyncState& known, LocalSyncState saved,
                                    const std::vector<SyncBatchItem>& items);

// One full sync. `fsys` carries the file work of the state and the
// journalled installs; `env` names the device. The state is loaded and
// saved only under the installer lock.
[[nodiscard]] Result<SyncNowResult> sync_now_with_token(const server::ServerState& state, base::Fs& fsys,
                                                        const fs::path& home, const fs::path& app_data_dir,
                                                        std::string_view token, const base::Environment& env);

}  // namespace norvelta::sync
