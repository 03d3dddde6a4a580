#pragma once
// The journalled install of synced skills into agents' skill folders, one
// skill or a group of them at once.
//
// The install of a skill is a small transaction with a journal beside the
// skill folder (sync/sync_journal.h): the new copy is written to a staging
// folder, the old folder moves to a backup name, the staging folder moves
// into place, and the journal records each step. The commit point is the
// save of the sync state with the new managed entry; after it the staging,
// backup and journal are removed. A transaction that a crash or a failure
// interrupted is finished (committed) or undone (not committed) the next
// time a sync applies the same skill (sync/sync_recovery.h).
//
// Callers hold the installer lock for the whole call.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/result.h"
#include "skills/package.h"
#include "sync/sync_state.h"

namespace norvelta::sync {

// One skill of a group install: the agent skill folder of its install
// target, its validated package (owned by the caller) and the server's
// revision of it.
struct SyncBatchItem {
  std::filesystem::path root;
  const skills::ValidatedPackage* package = nullptr;
  std::uint64_t revision = 0;
};

struct SyncBatchResult {
  // Skills [0, applied) of the batch were committed: found unchanged or
  // installed, and saved as managed.
  std::size_t applied = 0;
  std::size_t unchanged = 0;
  std::size_t installed = 0;
  // Why the batch stopped before its end: the error of skill `applied`, as
  // apply_synced_package would have answered it.
  std::optional<std::string> error;
  // Whether the state that committed the batch also recorded the cursor
  // the caller asked for (every skill of the batch committed).
  bool cursor_saved = false;
  // Whether a file operation of the batch failed for lack of space
  // (ENOSPC or EDQUOT) on the way to that error. A group needs room for the
  // old and the new copies of all its skills at once, so the same skills
  // one at a time may still fit.
  bool out_of_space = false;
};

// Applies the skills of `items` in their order with the outcome of one
// apply_synced_package call after another that stops at the first error,
// but commits the skills before that error with one state save and issues
// the flushes of each step for all skills together. Skills after a failed
// one are left as they were. Names must differ within a batch. A skill whose
// earlier committed transaction left leftovers that cannot be removed goes
// on only when it is found unchanged at its managed entry; otherwise it
// stops the batch with "failed to finish sync transaction: {}". A folder
// that changes after its skill was decided (an edit saved while the batch
// runs, or written through a file opened before the folder moved aside,
// up to the state save that commits it) stops the batch at that skill with
// the conflict, and the folder, edit included, stays as the person left
// it.
//
// With `cursor`, the state save that commits the batch also records that
// cursor, but only when every skill of the batch commits: a caller whose
// batch ends a page of changes saves the page's cursor with the page's last
// skills instead of in a save (and two flushes) of its own. When a skill
// fails, the state's cursor stays as it was.
[[nodiscard]] SyncBatchResult apply_synced_packages(base::Fs& fs, const std::filesystem::path& state_dir,
                                                    const std::vector<SyncBatchItem>& items, LocalSyncState& state,
                                                    const std::string* cursor = nullptr);

// Brings root/{package.name} in step with the package and records it in
// `state` (saved into `state_dir`). True: the folder already held the
// package; false: the package was installed.
[[nodiscard]] Result<bool> apply_synced_package(base::Fs& fs, const std::filesystem::path& root,
                                                const std::filesystem::path& state_dir,
                                                const skills::ValidatedPackage& package, std::uint64_t revision,
                                                LocalSyncState& state);

}  // namespace norvelta::sync
