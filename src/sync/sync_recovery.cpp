#include "sync/sync_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "base/error.h"
#include "base/log.h"
#include "skills/install.h"

namespace norvelta::sync {

namespace fs = std::filesystem;

namespace {

Status sync_root(base::Fs& fsys, const PendingSyncInstall& paths) {
  if (int err = base::sync_dir(fsys, AT_FDCWD, paths.root.c_str())) return fail(base::os_error_text(err));
  return {};
}

// Whether the entry at `path` is a real folder (not a link to one) whose
// content has the digest `sha256`.
bool holds_digest(base::Fs& fsys, const fs::path& path, const std::string& sha256) {
  struct stat st {};
  if (fsys.stat_at(AT_FDCWD, path.c_str(), st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto digest = folder_digest(path);
  return digest && *digest == sha256;
}

// The rollback. A target beside a backup is removed only when it holds the
// transaction's own copy: anything else there was put by somebody else
// after the transaction stopped (the person editing the skill, or another
// install), so it stays with the backup and the journal, `foreign` is set
// and the error is the conflict.
Status undo_transaction(base::Fs& fsys, const PendingSyncInstall& paths, SyncJournalPhase phase,
                        const std::string& desired_sha256, bool& foreign) {
  // A folder leaves the target slot by a rename to the (then free) staging
  // name before it is deleted, so an interrupted deletion never leaves a
  // half-removed folder at the target path: the staging name is cleared
  // by every later rollback.
  if (base::entry_exists(fsys, paths.backup)) {
    if (auto removed = remove_if_exists(fsys, paths.staging); !removed) return removed;
    if (base::entry_exists(fsys, paths.target)) {
      if (!holds_digest(fsys, paths.target, desired_sha256)) {
        foreign = true;
        return fail(local_changes_conflict(paths.target.filename().string()));
      }
      if (int err = fsys.rename(AT_FDCWD, paths.target.c_str(), AT_FDCWD, paths.staging.c_str()))
        return fail(base::os_error_text(err));
      if (auto removed = remove_if_exists(fsys, paths.staging); !removed) return removed;
    }
    if (int err = fsys.rename(AT_FDCWD, paths.backup.c_str(), AT_FDCWD, paths.target.c_str()))
      return fail(base::os_error_text(err));
    if (auto synced = sync_root(fsys, paths); !synced) return synced;
  } else if (phase != SyncJournalPhase::staging && base::entry_exists(fsys, paths.target) &&
             !base::entry_exists(fsys, paths.staging)) {
    // The target is this transaction's copy moved into an empty slot, or,
    // after a rollback that stopped part-way, the previous copy already put
    // back, or content put there since. Only the digest tells them apart:
    // whatever differs from the desired package stays.
    if (holds_digest(fsys, paths.target, desired_sha256)) {
      if (int err = fsys.rename(AT_FDCWD, paths.target.c_str(), AT_FDCWD, paths.staging.c_str()))
        return fail(base::os_error_text(err));
      if (auto synced = sync_root(fsys, paths); !synced) return synced;
    }
  }
  if (auto removed = remove_if_exists(fsys, paths.staging); !removed) return removed;
  if (auto removed = remove_if_exists(fsys, paths.journal_next); !removed) return removed;
  if (auto removed = remove_if_exists(fsys, paths.journal); !removed) return removed;
  return {};
}

}  // namespace

std::string local_changes_conflict(std::string_view name) {
  return "local changes conflict with the synced Skill: " + std::string(name);
}

Result<std::string> folder_digest(const fs::path& folder) {
  auto files = skills::collect_local_files(folder);
  if (!files) return fail(files.error());
  return skills::package_hash(*files);
}

Status commit_pending_sync(base::Fs& fsys, const PendingSyncInstall& paths) {
  // The journal goes last: while it is there, the other names are its own.
  // These entries are hidden from the library, so the error names the one
  // that stayed: a leftover that nothing here can remove (an immutable
  // file, say) is then something the person can find and clear.
  // A file system mounted inside a leftover stops the removal with a text
  // that already names the mount point, which is the path to act on.
  for (const fs::path* path : {&paths.staging, &paths.backup, &paths.journal_next, &paths.journal}) {
    auto removed = remove_if_exists(fsys, *path);
    if (!removed && removed.error().code() == EXDEV) return removed;
    if (!removed) return fail("could not remove " + path->string() + ": " + removed.error());
  }
  return {};
}

Status rollback_pending_sync(base::Fs& fsys, const PendingSyncInstall& paths, SyncJournalPhase phase,
                             const std::string& desired_sha256) {
  bool foreign = false;
  return undo_transaction(fsys, paths, phase, desired_sha256, foreign);
}

Status recover_sync_install(base::Fs& fsys, const PendingSyncInstall& paths, const skills::ValidatedPackage& package,
                            const LocalSyncState& state, std::optional<std::string>* cleanup_pending) {
  // A temporary journal is only ever the unfinished write of a journal; the
  // journal itself (or its absence) is what counts.
  if (auto removed = remove_if_exists(fsys, paths.journal_next); !removed)
    return fail("failed to roll back interrupted sync: " + removed.error());
  struct stat st {};
  if (fsys.stat_at(AT_FDCWD, paths.journal.c_str(), st) != 0) {
    if (base::entry_exists(fsys, paths.staging) || base::entry_exists(fsys, paths.backup))
      return fail("unowned sync transaction files exist for Skill: " + package.name);
    return {};
  }
  if (int err = fsys.stat_at(AT_FDCWD, paths.journal.c_str(), st))
    return fail(base::os_error_with("failed to inspect sync journal: ", err));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxJournalBytes)
    return fail("sync journal is invalid");
  auto journal = read_sync_journal(paths.journal);
  if (!journal) return fail(std::move(journal.error()));
  if (journal->skill_key != package.name || !is_sha256_hex(journal->desired_sha256) || journal->desired_revision == 0 ||
      journal->install_target != package.install_target)
    return fail("sync journal is invalid");

  auto entry = state.managed.find(package.name);
  bool committed = entry != state.managed.end() && entry->second.sha256 == journal->desired_sha256 &&
                   entry->second.revision == journal->desired_revision &&
                   entry->second.install_target == journal->install_target;
  if (committed) {
    // A committed copy that is gone was moved to the Trash or deleted by
    // the person after the commit: there is nothing left to verify, and the
    // leftovers are still the transaction's own. The clean-up finishes and
    // the install that follows finds an empty slot.
    struct stat target {};
    if (int err = fsys.stat_at(AT_FDCWD, paths.target.c_str(), target); err != ENOENT) {
      auto digest = folder_digest(paths.target);
      if (!digest) return fail(digest.error());
      if (*digest != journal->desired_sha256) return fail("committed synced Skill does not match its journal");
    }
    if (auto done = commit_pending_sync(fsys, paths); !done) {
      // The folder is verified as the committed copy, so what remains is
      // clean-up: it must not stop the sync. The journal keeps the
      // leftovers its own, and the next recovery tries again.
      base::log_warning("synced Skill committed but cleanup is pending: " + done.error());
      if (cleanup_pending) *cleanup_pending = done.error();
    }
    return {};
  }
  bool foreign = false;
  if (auto undone = undo_transaction(fsys, paths, journal->phase, journal->desired_sha256, foreign); !undone)
    return foreign ? undone : fail("failed to roll back interrupted sync: " + undone.error());
  return {};
}

}  // namespace norvelta::sync
