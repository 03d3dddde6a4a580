#include "sync/sync_journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/error.h"
#include "base/fs.h"
#include "sync/sync_state.h"

namespace norvelta::sync {

namespace fs = std::filesystem;

std::string_view journal_phase_name(SyncJournalPhase phase) {
  switch (phase) {
    case SyncJournalPhase::staging: return "staging";
    case SyncJournalPhase::prepared: return "prepared";
    case SyncJournalPhase::backed_up: return "backedUp";
    case SyncJournalPhase::activated: return "activated";
  }
  return "staging";
}

PendingSyncInstall sync_install_paths(const fs::path& root, const std::string& name) {
  return {root,
          root / name,
          root / (".norvelta-" + name + ".sync-staging"),
          root / (".norvelta-" + name + ".sync-backup"),
          root / (".norvelta-" + name + ".sync-journal"),
          root / (".norvelta-" + name + ".sync-journal-next")};
}

std::string encode_sync_journal(const SyncJournal& journal) { return base::json::write(journal); }

Result<SyncJournal> decode_sync_journal(std::string_view bytes) { return base::json::read<SyncJournal>(bytes); }

Result<SyncJournal> read_sync_journal(const fs::path& journal) {
  auto bytes = base::read_regular_file(journal, kMaxJournalBytes, base::Follow::no_final_link);
  if (!bytes) return fail("failed to read sync journal: " + bytes.error());
  if (bytes->size() > kMaxJournalBytes) return fail("sync journal is invalid");
  auto decoded = decode_sync_journal(*bytes);
  if (!decoded) return fail("sync journal is invalid");
  return decoded;
}

// A later phase overwrites the file that the previous phase's publish
// swapped out (it holds that older journal), so that no phase makes the
// file system free one file and allocate another. Once written, the
// journal's write-back starts at once: a group install prepares the
// journals of many skills before it flushes them together, and a flush
// that finds its data already on the way to the disk only waits for the
// file system's commit instead of also allocating and writing the data.
Status prepare_sync_journal(base::Fs& fsys, const PendingSyncInstall& paths, const SyncJournal& journal,
                            bool create_new, base::UniqueFd& file) {
  std::string bytes = encode_sync_journal(journal);
  if (!create_new) {
    // A later phase rewrites an existing journal; it never creates one.
    struct stat st {};
    if (int err = fsys.stat_at(AT_FDCWD, paths.journal.c_str(), st))
      return fail(base::os_error_with("failed to open sync journal: ", err));
    if (fsys.stat_at(AT_FDCWD, paths.journal_next.c_str(), st) == 0 && S_ISREG(st.st_mode) &&
        fsys.open_existing(AT_FDCWD, paths.journal_next.c_str(), file) == 0) {
      int err = fsys.write_all(file.get(), bytes);
      if (err == 0) err = fsys.truncate(file.get(), static_cast<off_t>(bytes.size()));
      if (err == 0) {
        fsys.start_writeback(file.get());
        return {};
      }
      file = base::UniqueFd();
      (void)remove_if_exists(fsys, paths.journal_next);
      return fail(base::os_error_with("failed to write sync journal: ", err));
    }
  }
  if (auto removed = remove_if_exists(fsys, paths.journal_next); !removed)
    return fail("failed to open sync journal: " + removed.error());
  if (int err = fsys.create_new(AT_FDCWD, paths.journal_next.c_str(), 0666, file))
    return fail(base::os_error_with("failed to open sync journal: ", err));
  if (int err = fsys.write_all(file.get(), bytes)) {
    file = base::UniqueFd();
    (void)remove_if_exists(fsys, paths.journal_next);
    return fail(base::os_error_with("failed to write sync journal: ", err));
  }
  fsys.start_writeback(file.get());
  return {};
}

// The rename replaces the journal as a whole, so a reader never sees a
// partly written one. A later phase swaps the two names, which leaves the
// older journal under the temporary name for the next phase to overwrite
// (recovery removes whatever the temporary name holds).
Status publish_sync_journal(base::Fs& fsys, const PendingSyncInstall& paths, bool create_new) {
  int err = 0;
  if (create_new) {
    err = fsys.rename_noreplace(AT_FDCWD, paths.journal_next.c_str(), AT_FDCWD, paths.journal.c_str());
  } else {
    err = fsys.rename_exchange(AT_FDCWD, paths.journal_next.c_str(), AT_FDCWD, paths.journal.c_str());
    if (err == EINVAL || err == ENOSYS)
      err = fsys.rename(AT_FDCWD, paths.journal_next.c_str(), AT_FDCWD, paths.journal.c_str());
  }
  if (err != 0) {
    (void)remove_if_exists(fsys, paths.journal_next);
    return fail(
        base::os_error_with(create_new ? "failed to open sync journal: " : "failed to write sync journal: ", err));
  }
  return {};
}

Status write_sync_journal(base::Fs& fsys, const PendingSyncInstall& paths, const SyncJournal& journal,
                          bool create_new) {
  {
    base::UniqueFd file;
    if (auto prepared = prepare_sync_journal(fsys, paths, journal, create_new, file); !prepared) return prepared;
    if (int err = fsys.sync(file.get())) {
      file = base::UniqueFd();
      (void)remove_if_exists(fsys, paths.journal_next);
      return fail(base::os_error_with("failed to write sync journal: ", err));
    }
  }
  if (auto published = publish_sync_journal(fsys, paths, create_new); !published) return published;
  if (int sync_err = base::sync_dir(fsys, AT_FDCWD, paths.root.c_str()))
    return fail(base::os_error_with("failed to write sync journal: ", sync_err));
  return {};
}

}  // namespace norvelta::sync
