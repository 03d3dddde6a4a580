#pragma once
// The journalled install of one synced skill into an agent's skill folder.
//
// The install is a small transaction with a journal beside the skill
// folder: the new copy is written to a staging folder, the old folder moves
// to a backup name, the staging folder moves into place, and the journal
// records each step. The commit point is the save of the sync state with
// the new managed entry; after it the staging, backup and journal are
// removed. A transaction that a crash or a failure interrupted is finished
// (committed) or undone (not committed) the next time a sync applies the
// same skill. Every journal write goes to a temporary file that is flushed
// and renamed over (or swapped with) the journal, and the directory is
// flushed, so a journal is always whole.
//
// Callers hold the installer lock for the whole call.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/file_system.h"
#include "skills/package.h"
#include "sync/sync_state.h"

namespace norvelta::sync {

inline constexpr std::size_t kMaxJournalBytes = 4096;

enum class SyncJournalPhase { staging, prepared, backed_up, activated };
std::string_view journal_phase_name(SyncJournalPhase phase);

struct SyncJournal {
  std::string skill_key;        // "skillKey"
  std::string desired_sha256;   // "desiredSha256"
  std::uint64_t desired_revision = 0;  // "desiredRevision"
  InstallTarget install_target = InstallTarget::agents;  // "installTarget"
  SyncJournalPhase phase = SyncJournalPhase::staging;
  bool operator==(const SyncJournal&) const = default;
};

struct PendingSyncInstall {
  std::filesystem::path root;
  std::filesystem::path target;
  std::filesystem::path staging;
  std::filesystem::path backup;
  std::filesystem::path journal;
  // Where a journal is written before it is renamed into place; after a
  // swap it holds the previous journal, which only the next write uses.
  std::filesystem::path journal_next;
};

PendingSyncInstall sync_install_paths(const std::filesystem::path& root, const std::string& name);

std::string encode_sync_journal(const SyncJournal& journal);
// Strict reading; the error is a description (callers answer
// "sync journal is invalid").
[[nodiscard]] Result<SyncJournal> decode_sync_journal(std::string_view bytes);

[[nodiscard]] Status write_sync_journal(base::Fs& fs, const PendingSyncInstall& paths, const SyncJournal& journal,
                                        bool create_new);
// Removes staging, backup and journal; the error is the OS error text.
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
void restore_managed_entry(LocalSyncState& state, const std::string& name, const std::optional<ManagedSkill>& previous);

// Settles an earlier transaction of the package's skill in this root. An
// uncommitted one is rolled back; when its target holds content that the
// transaction did not write, the answer is that conflict and target, backup
// and journal stay. A committed one whose folder is verified is finished;
// when its leftovers cannot be removed, that is a warning, the journal stays
// for the next recovery to try again, and `cleanup_pending` (when given)
// receives the removal's error.
[[nodiscard]] Status recover_sync_install(base::Fs& fs, const PendingSyncInstall& paths,
                                          const skills::ValidatedPackage& package, const LocalSyncState& state,
                                          std::optional<std::string>* cleanup_pending = nullptr);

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
// stops the batch with "failed to finish sync transaction: {}".
[[nodiscard]] SyncBatchResult apply_synced_packages(base::Fs& fs, const std::filesystem::path& state_dir,
                                                    const std::vector<SyncBatchItem>& items, LocalSyncState& state);

// Brings root/{package.name} in step with the package and records it in
// `state` (saved into `state_dir`). True: the folder already held the
// package; false: the package was installed.
[[nodiscard]] Result<bool> apply_synced_package(base::Fs& fs, const std::filesystem::path& root,
                                                const std::filesystem::path& state_dir,
                                                const skills::ValidatedPackage& package, std::uint64_t revision,
                                                LocalSyncState& state);

}  // namespace norvelta::sync
