#pragma once
// Settling a synced skill's install transaction that a crash or a failure
// interrupted: finishing it when the sync state committed it, undoing it
// when not. Recovery never removes content that the transaction did not
// write: a target folder goes only when its digest is the journal's.
//
// Callers hold the installer lock for the whole call.
#include <optional>
#include <string>
#include <string_view>

#include "base/file_system.h"
#include "base/result.h"
#include "skills/package.h"
#include "sync/sync_journal.h"
#include "sync/sync_state.h"

namespace norvelta::sync {

// "local changes conflict with the synced Skill: {name}".
std::string local_changes_conflict(std::string_view name);

// The package digest of a folder's content.
[[nodiscard]] Result<std::string> folder_digest(const std::filesystem::path& folder);

// Removes staging, backup and journal; the error names the entry that
// stayed: "could not remove {path}: {OS error text}".
[[nodiscard]] Status commit_pending_sync(base::Fs& fs, const PendingSyncInstall& paths);
// Puts the folder back as it was before the transaction. `phase` is the last
// phase written and `desired_sha256` the journal's digest: a target folder
// that may be the transaction's own copy is removed only when its digest is
// that digest, so a previous copy or the user's own content is never
// removed. A target beside a backup that holds other content stays, with
// the backup and the journal, and the error is "local changes conflict with
// the synced Skill: {}".
[[nodiscard]] Status rollback_pending_sync(base::Fs& fs, const PendingSyncInstall& paths, SyncJournalPhase phase,
                                           const std::string& desired_sha256);

// Settles an earlier transaction of the package's skill in this root. An
// uncommitted one is rolled back; when its target holds content that the
// transaction did not write, the answer is that conflict and target, backup
// and journal stay. A committed one whose folder is verified, or gone
// (moved to the Trash or deleted since), is finished;
// when its leftovers cannot be removed, that is a warning, the journal stays
// for the next recovery to try again, and `cleanup_pending` (when given)
// receives the removal's error.
[[nodiscard]] Status recover_sync_install(base::Fs& fs, const PendingSyncInstall& paths,
                                          const skills::ValidatedPackage& package, const LocalSyncState& state,
                                          std::optional<std::string>* cleanup_pending = nullptr);

}  // namespace norvelta::sync
