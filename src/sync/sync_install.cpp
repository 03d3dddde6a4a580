#include "sync/sync_install.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "skills/install.h"
#include "sync/strict_record.h"

namespace norvelta::sync {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr std::array<SyncJournalPhase, 4> kPhases = {SyncJournalPhase::staging, SyncJournalPhase::prepared,
                                                     SyncJournalPhase::backed_up, SyncJournalPhase::activated};

bool exists(skills::Fs& fsys, const fs::path& path) {
  struct stat st {};
  return fsys.stat_at(AT_FDCWD, path.c_str(), st) == 0;
}

Status os_fail(std::string_view prefix, int err) { return fail(base::os_error_with(prefix, err)); }

Result<std::string> folder_digest(const fs::path& folder) {
  auto files = skills::collect_local_files(folder);
  if (!files) return fail(files.error());
  return skills::package_hash(*files);
}

Status sync_root(skills::Fs& fsys, const PendingSyncInstall& paths) {
  if (int err = skills::sync_dir(fsys, AT_FDCWD, paths.root.c_str())) return fail(base::os_error_text(err));
  return {};
}

bool lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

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

std::string encode_sync_journal(const SyncJournal& journal) {
  nlohmann::ordered_json out;
  out["skillKey"] = journal.skill_key;
  out["desiredSha256"] = journal.desired_sha256;
  out["desiredRevision"] = journal.desired_revision;
  out["installTarget"] = std::string(skills::install_target_name(journal.install_target));
  out["phase"] = std::string(journal_phase_name(journal.phase));
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<SyncJournal> decode_sync_journal(std::string_view bytes) {
  auto document = json::parse(bytes);
  if (!document) return fail(document.error());
  static constexpr std::array<std::string_view, 5> keys = {"skillKey", "desiredSha256", "desiredRevision",
                                                           "installTarget", "phase"};
  auto values = strict::record_values(document->root(), keys);
  if (!values) return fail(values.error());
  SyncJournal journal;
  auto key = strict::read_string((*values)[0]);
  auto sha = strict::read_string((*values)[1]);
  auto revision = strict::read_u64((*values)[2], UINT64_MAX);
  auto target = strict::read_target((*values)[3]);
  auto phase_name = strict::enum_name((*values)[4]);
  if (!key || !sha || !revision || !target || !phase_name) return fail("journal field has the wrong type");
  journal.skill_key = std::move(*key);
  journal.desired_sha256 = std::move(*sha);
  journal.desired_revision = *revision;
  journal.install_target = *target;
  bool known = false;
  for (SyncJournalPhase phase : kPhases) {
    if (journal_phase_name(phase) == *phase_name) {
      journal.phase = phase;
      known = true;
    }
  }
  if (!known) return fail("unknown journal phase");
  return journal;
}

Status write_sync_journal(skills::Fs& fsys, const PendingSyncInstall& paths, const SyncJournal& journal,
                          bool create_new) {
  std::string bytes = encode_sync_journal(journal);
  if (!create_new) {
    // A later phase rewrites an existing journal; it never creates one.
    struct stat st {};
    if (int err = fsys.stat_at(AT_FDCWD, paths.journal.c_str(), st)) return os_fail("failed to open sync journal: ", err);
  }
  if (auto removed = remove_if_exists(fsys, paths.journal_next); !removed)
    return fail("failed to open sync journal: " + removed.error());
  {
    base::UniqueFd file;
    if (int err = fsys.create_new(AT_FDCWD, paths.journal_next.c_str(), 0666, file))
      return os_fail("failed to open sync journal: ", err);
    int err = fsys.write_all(file.get(), bytes);
    if (err == 0) err = fsys.sync(file.get());
    if (err != 0) {
      (void)remove_if_exists(fsys, paths.journal_next);
      return os_fail("failed to write sync journal: ", err);
    }
  }
  // The rename replaces the journal as a whole, so a reader never sees a
  // partly written one.
  int err = create_new ? fsys.rename_noreplace(AT_FDCWD, paths.journal_next.c_str(), AT_FDCWD, paths.journal.c_str())
                       : fsys.rename(AT_FDCWD, paths.journal_next.c_str(), AT_FDCWD, paths.journal.c_str());
  if (err != 0) {
    (void)remove_if_exists(fsys, paths.journal_next);
    return os_fail(create_new ? "failed to open sync journal: " : "failed to write sync journal: ", err);
  }
  if (int sync_err = skills::sync_dir(fsys, AT_FDCWD, paths.root.c_str()))
    return os_fail("failed to write sync journal: ", sync_err);
  return {};
}

Status commit_pending_sync(skills::Fs& fsys, const PendingSyncInstall& paths) {
  for (const fs::path* path : {&paths.staging, &paths.backup, &paths.journal})
    if (auto removed = remove_if_exists(fsys, *path); !removed) return removed;
  return {};
}

Status rollback_pending_sync(skills::Fs& fsys, const PendingSyncInstall& paths, SyncJournalPhase phase,
                             const std::string& desired_sha256) {
  // A folder leaves the target slot by a rename to the (then free) staging
  // name before it is deleted, so an interrupted deletion never leaves a
  // half-removed folder at the target path: the staging name is cleared
  // by every later rollback.
  if (exists(fsys, paths.backup)) {
    if (auto removed = remove_if_exists(fsys, paths.staging); !removed) return removed;
    if (exists(fsys, paths.target)) {
      if (int err = fsys.rename(AT_FDCWD, paths.target.c_str(), AT_FDCWD, paths.staging.c_str()))
        return fail(base::os_error_text(err));
      if (auto removed = remove_if_exists(fsys, paths.staging); !removed) return removed;
    }
    if (int err = fsys.rename(AT_FDCWD, paths.backup.c_str(), AT_FDCWD, paths.target.c_str()))
      return fail(base::os_error_text(err));
    if (auto synced = sync_root(fsys, paths); !synced) return synced;
  } else if (phase != SyncJournalPhase::staging && exists(fsys, paths.target) && !exists(fsys, paths.staging)) {
    // The target is this transaction's copy moved into an empty slot, or,
    // after a rollback that stopped part-way, the previous copy already put
    // back. Only the digest tells them apart: a previous copy that differs
    // from the desired package stays.
    struct stat st {};
    if (int err = fsys.stat_at(AT_FDCWD, paths.target.c_str(), st)) return fail(base::os_error_text(err));
    auto digest = folder_digest(paths.target);
    if (digest && *digest == desired_sha256) {
      if (int err = fsys.rename(AT_FDCWD, paths.target.c_str(), AT_FDCWD, paths.staging.c_str()))
        return fail(base::os_error_text(err));
      if (auto synced = sync_root(fsys, paths); !synced) return synced;
    }
  }
  if (auto removed = remove_if_exists(fsys, paths.staging); !removed) return removed;
  if (auto removed = remove_if_exists(fsys, paths.journal); !removed) return removed;
  return {};
}

void restore_managed_entry(LocalSyncState& state, const std::string& name, const std::optional<ManagedSkill>& previous) {
  if (previous) state.managed.insert_or_assign(name, *previous);
  else state.managed.erase(name);
}

Status recover_sync_install(skills::Fs& fsys, const PendingSyncInstall& paths, const skills::ValidatedPackage& package,
                            const LocalSyncState& state) {
  // A temporary journal is only ever the unfinished write of a journal; the
  // journal itself (or its absence) is what counts.
  if (auto removed = remove_if_exists(fsys, paths.journal_next); !removed)
    return fail("failed to roll back interrupted sync: " + removed.error());
  struct stat st {};
  if (fsys.stat_at(AT_FDCWD, paths.journal.c_str(), st) != 0) {
    if (exists(fsys, paths.staging) || exists(fsys, paths.backup))
      return fail("unowned sync transaction files exist for Skill: " + package.name);
    return {};
  }
  if (int err = fsys.stat_at(AT_FDCWD, paths.journal.c_str(), st)) return os_fail("failed to inspect sync journal: ", err);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxJournalBytes)
    return fail("sync journal is invalid");
  auto bytes = base::read_regular_file(paths.journal, kMaxJournalBytes, base::Follow::no_final_link);
  if (!bytes) return fail("failed to read sync journal: " + bytes.error());
  if (bytes->size() > kMaxJournalBytes) return fail("sync journal is invalid");
  auto journal = decode_sync_journal(*bytes);
  if (!journal || journal->skill_key != package.name || !lower_hex64(journal->desired_sha256) ||
      journal->desired_revision == 0 || journal->install_target != package.install_target)
    return fail("sync journal is invalid");

  auto entry = state.managed.find(package.name);
  bool committed = entry != state.managed.end() && entry->second.sha256 == journal->desired_sha256 &&
                   entry->second.revision == journal->desired_revision &&
                   entry->second.install_target == journal->install_target;
  if (committed) {
    auto digest = folder_digest(paths.target);
    if (!digest) return fail(digest.error());
    if (*digest != journal->desired_sha256) return fail("committed synced Skill does not match its journal");
    if (auto done = commit_pending_sync(fsys, paths); !done)
      return fail("failed to finish sync transaction: " + done.error());
    return {};
  }
  if (auto undone = rollback_pending_sync(fsys, paths, journal->phase, journal->desired_sha256); !undone)
    return fail("failed to roll back interrupted sync: " + undone.error());
  return {};
}

namespace {

Result<bool> begin_sync_install(skills::Fs& fsys, const PendingSyncInstall& paths, const fs::path& state_dir,
                                const skills::ValidatedPackage& package, std::uint64_t revision,
                                LocalSyncState& state, const std::optional<ManagedSkill>& previous) {
  SyncJournal journal{package.name, package.digest, revision, package.install_target, SyncJournalPhase::staging};
  if (auto written = write_sync_journal(fsys, paths, journal, true); !written) return fail(written.error());

  auto steps = [&]() -> Status {
    if (int err = fsys.make_dir(AT_FDCWD, paths.staging.c_str(), 0777)) return os_fail("failed to create sync staging: ", err);
    {
      base::UniqueFd staging;
      if (int err = fsys.open_dir(AT_FDCWD, paths.staging.c_str(), staging))
        return os_fail("failed to create sync staging: ", err);
      if (auto written = skills::write_staging(fsys, staging.get(), package.files); !written) return written;
    }
    journal.phase = SyncJournalPhase::prepared;
    if (auto written = write_sync_journal(fsys, paths, journal, false); !written) return written;
    if (exists(fsys, paths.target)) {
      if (int err = fsys.rename(AT_FDCWD, paths.target.c_str(), AT_FDCWD, paths.backup.c_str()))
        return os_fail("failed to back up synced Skill: ", err);
      journal.phase = SyncJournalPhase::backed_up;
      if (auto written = write_sync_journal(fsys, paths, journal, false); !written) return written;
    }
    if (int err = fsys.rename(AT_FDCWD, paths.staging.c_str(), AT_FDCWD, paths.target.c_str()))
      return os_fail("failed to activate synced Skill: ", err);
    journal.phase = SyncJournalPhase::activated;
    return write_sync_journal(fsys, paths, journal, false);
  };
  // The phase that the journal on disk holds: a failed write leaves the one
  // before it.
  SyncJournalPhase written_phase = SyncJournalPhase::staging;
  if (auto done = steps(); !done) {
    written_phase = journal.phase;
    if (auto on_disk = [&]() -> Result<SyncJournal> {
          auto bytes = base::read_regular_file(paths.journal, kMaxJournalBytes, base::Follow::no_final_link);
          if (!bytes) return fail(bytes.error());
          return decode_sync_journal(*bytes);
        }();
        on_disk) {
      written_phase = on_disk->phase;
    }
    if (auto undone = rollback_pending_sync(fsys, paths, written_phase, package.digest); !undone)
      return fail(done.error() + "; Skill rollback failed: " + undone.error());
    return fail(done.error());
  }

  state.managed.insert_or_assign(package.name, ManagedSkill{package.digest, revision, package.install_target});
  if (auto saved = save_sync_state(fsys, state_dir, state); !saved) {
    restore_managed_entry(state, package.name, previous);
    if (auto undone = rollback_pending_sync(fsys, paths, SyncJournalPhase::activated, package.digest); !undone)
      return fail(saved.error() + "; Skill rollback failed: " + undone.error());
    return fail(saved.error());
  }
  // Committed. Leftovers that cannot be removed now are finished by the
  // next recovery of this skill, so the install still counts as done.
  (void)commit_pending_sync(fsys, paths);
  return false;
}

}  // namespace

Result<bool> apply_synced_package(skills::Fs& fsys, const fs::path& root, const fs::path& state_dir,
                                  const skills::ValidatedPackage& package, std::uint64_t revision,
                                  LocalSyncState& state) {
  if (auto ready = skills::ensure_real_directory(root, "Skill root"); !ready) return fail(ready.error());
  PendingSyncInstall paths = sync_install_paths(root, package.name);
  if (auto recovered = recover_sync_install(fsys, paths, package, state); !recovered) return fail(recovered.error());

  struct stat st {};
  bool present = fsys.stat_at(AT_FDCWD, paths.target.c_str(), st) == 0;
  if (present && !S_ISDIR(st.st_mode)) return fail("managed Skill target is not a real directory: " + package.name);

  std::optional<ManagedSkill> previous;
  if (auto it = state.managed.find(package.name); it != state.managed.end()) previous = it->second;

  if (present) {
    auto digest = folder_digest(paths.target);
    if (!digest) return fail(digest.error());
    bool managed_here = previous && previous->install_target == package.install_target;
    bool unchanged = false;
    if (managed_here) {
      if (*digest != previous->sha256) return fail("local changes conflict with the synced Skill: " + package.name);
      unchanged = *digest == package.digest;
    } else {
      if (*digest != package.digest) return fail("local Skill conflicts with the remote Skill: " + package.name);
      unchanged = true;
    }
    if (unchanged) {
      state.managed.insert_or_assign(package.name, ManagedSkill{package.digest, revision, package.install_target});
      if (auto saved = save_sync_state(fsys, state_dir, state); !saved) {
        restore_managed_entry(state, package.name, previous);
        return fail(saved.error());
      }
      return true;
    }
  }
  return begin_sync_install(fsys, paths, state_dir, package, revision, state, previous);
}

}  // namespace norvelta::sync
