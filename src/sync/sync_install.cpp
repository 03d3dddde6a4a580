#include "sync/sync_install.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>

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

namespace {

// The first half of a journal write: the encoded journal is written to the
// temporary name, not yet flushed or renamed. `file` stays open for the
// flush.
Status prepare_journal(skills::Fs& fsys, const PendingSyncInstall& paths, const SyncJournal& journal, bool create_new,
                       base::UniqueFd& file) {
  std::string bytes = encode_sync_journal(journal);
  if (!create_new) {
    // A later phase rewrites an existing journal; it never creates one.
    struct stat st {};
    if (int err = fsys.stat_at(AT_FDCWD, paths.journal.c_str(), st)) return os_fail("failed to open sync journal: ", err);
  }
  if (auto removed = remove_if_exists(fsys, paths.journal_next); !removed)
    return fail("failed to open sync journal: " + removed.error());
  if (int err = fsys.create_new(AT_FDCWD, paths.journal_next.c_str(), 0666, file))
    return os_fail("failed to open sync journal: ", err);
  if (int err = fsys.write_all(file.get(), bytes)) {
    file = base::UniqueFd();
    (void)remove_if_exists(fsys, paths.journal_next);
    return os_fail("failed to write sync journal: ", err);
  }
  return {};
}

// The second half, once the temporary file is flushed: the rename replaces
// the journal as a whole, so a reader never sees a partly written one. The
// caller flushes the directory afterwards.
Status publish_journal(skills::Fs& fsys, const PendingSyncInstall& paths, bool create_new) {
  int err = create_new ? fsys.rename_noreplace(AT_FDCWD, paths.journal_next.c_str(), AT_FDCWD, paths.journal.c_str())
                       : fsys.rename(AT_FDCWD, paths.journal_next.c_str(), AT_FDCWD, paths.journal.c_str());
  if (err != 0) {
    (void)remove_if_exists(fsys, paths.journal_next);
    return os_fail(create_new ? "failed to open sync journal: " : "failed to write sync journal: ", err);
  }
  return {};
}

}  // namespace

Status write_sync_journal(skills::Fs& fsys, const PendingSyncInstall& paths, const SyncJournal& journal,
                          bool create_new) {
  {
    base::UniqueFd file;
    if (auto prepared = prepare_journal(fsys, paths, journal, create_new, file); !prepared) return prepared;
    if (int err = fsys.sync(file.get())) {
      file = base::UniqueFd();
      (void)remove_if_exists(fsys, paths.journal_next);
      return os_fail("failed to write sync journal: ", err);
    }
  }
  if (auto published = publish_journal(fsys, paths, create_new); !published) return published;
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

// Runs work(i) for every i below n from a few threads at once. Removing or
// replacing a file frees its blocks, and on a busy disk each such call
// waits on the file system for a few milliseconds; issued side by side
// those waits overlap. The calls of one skill never run in parallel with
// each other: each i is one skill's step.
template <class Work>
void for_each_parallel(std::size_t n, Work work) {
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kPerThread = 2;  // below this, a thread is not worth starting
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) work(i);
  };
  std::vector<std::jthread> threads;
  for (std::size_t t = 1; t < kThreads && t * kPerThread < n; ++t) {
    try {
      threads.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // no thread to be had: this thread does the rest itself
    }
  }
  run();
}

// One skill of a group install on its way through the transaction.
struct Txn {
  std::size_t item = 0;  // index into the batch
  PendingSyncInstall paths;
  SyncJournal journal;
  // Whether a journal of this transaction is on disk (the first write
  // succeeded), and whether the previous folder was moved to the backup.
  bool journal_on_disk = false;
  bool backed_up = false;
};

// The group install: every skill of the batch goes through the steps of the
// single install in the same order, but one step at a time for all of them,
// so that the flushes of a step are issued together and the kernel merges
// them into a few device flushes instead of one round trip per file and
// skill. The order that makes a power loss safe is kept for every skill:
// its journal is durable before its staging folder appears, its staged
// copy is durable before it is renamed into place, every rename is durable
// before the state that commits it, and the state is durable before the
// journal and backup are removed.
//
// A failure of one skill stops the batch at that skill, as a sequential run
// would: the skills before it are committed, the failing one and those
// after it (which a sequential run would not have reached) are rolled back
// to what they were.
class GroupInstall {
 public:
  GroupInstall(skills::Fs& fsys, const fs::path& state_dir, const std::vector<SyncBatchItem>& items,
               LocalSyncState& state)
      : fsys_(fsys), state_dir_(state_dir), items_(items), state_(state), cut_(items.size()) {}

  SyncBatchResult run() {
    decide();
    stage_journals(SyncJournalPhase::staging, true, [](const Txn&) { return true; });
    stage_trees();
    stage_journals(SyncJournalPhase::prepared, false, [](const Txn&) { return true; });
    for (std::size_t t = 0; t < live(); ++t) {
      Txn& txn = txns_[t];
      if (!exists(fsys_, txn.paths.target)) continue;
      if (int err = fsys_.rename(AT_FDCWD, txn.paths.target.c_str(), AT_FDCWD, txn.paths.backup.c_str())) {
        cut(t, base::os_error_with("failed to back up synced Skill: ", err));
        break;
      }
      txn.backed_up = true;
    }
    stage_journals(SyncJournalPhase::backed_up, false, [](const Txn& txn) { return txn.backed_up; });
    for (std::size_t t = 0; t < live(); ++t) {
      Txn& txn = txns_[t];
      if (int err = fsys_.rename(AT_FDCWD, txn.paths.staging.c_str(), AT_FDCWD, txn.paths.target.c_str())) {
        cut(t, base::os_error_with("failed to activate synced Skill: ", err));
        break;
      }
    }
    stage_journals(SyncJournalPhase::activated, false, [](const Txn&) { return true; });
    commit();
    return result_;
  }

 private:
  // Transactions still in the batch: those of the skills before the cut.
  std::size_t live() const { return live_txns_; }

  // Settles earlier transactions and decides each skill, in order, up to
  // the first skill that fails.
  void decide() {
    previous_.resize(items_.size());
    unchanged_.assign(items_.size(), false);
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const SyncBatchItem& item = items_[i];
      const skills::ValidatedPackage& package = *item.package;
      auto stop = [&](std::string error) {
        cut_ = i;
        result_.error = std::move(error);
      };
      if (auto ready = skills::ensure_real_directory(item.root, "Skill root"); !ready) return stop(ready.error());
      PendingSyncInstall paths = sync_install_paths(item.root, package.name);
      if (auto recovered = recover_sync_install(fsys_, paths, package, state_); !recovered)
        return stop(recovered.error());
      struct stat st {};
      bool present = fsys_.stat_at(AT_FDCWD, paths.target.c_str(), st) == 0;
      if (present && !S_ISDIR(st.st_mode)) return stop("managed Skill target is not a real directory: " + package.name);
      if (auto it = state_.managed.find(package.name); it != state_.managed.end()) previous_[i] = it->second;
      if (present) {
        auto digest = folder_digest(paths.target);
        if (!digest) return stop(digest.error());
        const auto& previous = previous_[i];
        if (previous && previous->install_target == package.install_target) {
          if (*digest != previous->sha256) return stop("local changes conflict with the synced Skill: " + package.name);
          unchanged_[i] = *digest == package.digest;
        } else {
          if (*digest != package.digest) return stop("local Skill conflicts with the remote Skill: " + package.name);
          unchanged_[i] = true;
        }
      }
      if (!unchanged_[i]) {
        txns_.push_back(Txn{i, paths,
                            SyncJournal{package.name, package.digest, item.revision, package.install_target,
                                        SyncJournalPhase::staging}});
      }
    }
    live_txns_ = txns_.size();
  }

  // Stops the batch at transaction `t`: it and every later one are rolled
  // back, and the skills from its own on are left out of the commit.
  void cut(std::size_t t, std::string error) {
    for (std::size_t k = t; k < live_txns_; ++k) {
      auto undone = undo(txns_[k]);
      if (k == t && !undone) error += "; Skill rollback failed: " + undone.error();
    }
    live_txns_ = t;
    cut_ = txns_[t].item;
    result_.error = std::move(error);
  }

  Status undo(Txn& txn) {
    (void)remove_if_exists(fsys_, txn.paths.journal_next);
    if (!txn.journal_on_disk) return {};
    // The phase the journal on disk holds: a failed write leaves the one
    // before it.
    SyncJournalPhase phase = txn.journal.phase;
    auto bytes = base::read_regular_file(txn.paths.journal, kMaxJournalBytes, base::Follow::no_final_link);
    if (bytes) {
      if (auto on_disk = decode_sync_journal(*bytes)) phase = on_disk->phase;
    }
    return rollback_pending_sync(fsys_, txn.paths, phase, txn.journal.desired_sha256);
  }

  // Flushes the skill roots of the live transactions; a failure stops the
  // batch at the first transaction in that root.
  void flush_roots() {
    std::vector<fs::path> roots;
    std::vector<base::UniqueFd> fds;
    for (std::size_t t = 0; t < live(); ++t) {
      const fs::path& root = txns_[t].paths.root;
      if (std::find(roots.begin(), roots.end(), root) != roots.end()) continue;
      base::UniqueFd dir;
      if (int err = fsys_.open_dir(AT_FDCWD, root.c_str(), dir)) return cut(t, base::os_error_text(err));
      roots.push_back(root);
      fds.push_back(std::move(dir));
    }
    std::vector<int> errors;
    (void)skills::flush_all(fsys_, fds, &errors);
    for (std::size_t t = 0; t < live(); ++t) {
      auto at = std::find(roots.begin(), roots.end(), txns_[t].paths.root) - roots.begin();
      if (errors[static_cast<std::size_t>(at)] != 0)
        return cut(t, base::os_error_with("failed to write sync journal: ", errors[static_cast<std::size_t>(at)]));
    }
  }

  // Writes the journal of every live transaction that `wanted` picks with
  // `phase`, as write_sync_journal does for one: each to its temporary
  // name, all flushed together, each renamed into place, the roots flushed.
  template <class Pick>
  void stage_journals(SyncJournalPhase phase, bool create_new, Pick wanted) {
    std::vector<std::size_t> picked;
    std::vector<base::UniqueFd> files;
    for (std::size_t t = 0; t < live(); ++t) {
      Txn& txn = txns_[t];
      if (!wanted(txn)) continue;
      txn.journal.phase = phase;
      base::UniqueFd file;
      if (auto prepared = prepare_journal(fsys_, txn.paths, txn.journal, create_new, file); !prepared) {
        cut(t, prepared.error());
        break;
      }
      picked.push_back(t);
      files.push_back(std::move(file));
    }
    std::vector<int> errors;
    (void)skills::flush_all(fsys_, files, &errors);
    // Only journals whose flush succeeded, up to the first that failed, go
    // into place.
    std::size_t flushed = 0;
    while (flushed < picked.size() && picked[flushed] < live() && errors[flushed] == 0) ++flushed;
    std::vector<std::optional<std::string>> failed(flushed);
    for_each_parallel(flushed, [&](std::size_t p) {
      Txn& txn = txns_[picked[p]];
      if (auto published = publish_journal(fsys_, txn.paths, create_new); !published) failed[p] = published.error();
      else txn.journal_on_disk = true;
    });
    if (flushed < picked.size() && picked[flushed] < live()) {
      // Those after it still hold their temporary file; the cut removes it.
      cut(picked[flushed], base::os_error_with("failed to write sync journal: ", errors[flushed]));
    }
    for (std::size_t p = 0; p < flushed; ++p) {
      if (failed[p] && picked[p] < live()) {
        cut(picked[p], *failed[p]);
        break;
      }
    }
    if (!picked.empty()) flush_roots();
  }

  // Creates and fills every staging folder, then flushes all their files
  // and folders together.
  void stage_trees() {
    // Descriptors still to flush, each with the transaction it belongs to.
    std::vector<base::UniqueFd> fds;
    std::vector<std::size_t> owners;
    auto flush = [&]() {
      std::vector<int> errors;
      (void)skills::flush_all(fsys_, fds, &errors);
      std::size_t first = SIZE_MAX;
      int first_err = 0;
      for (std::size_t k = 0; k < errors.size(); ++k)
        if (errors[k] != 0 && owners[k] < first) {
          first = owners[k];
          first_err = errors[k];
        }
      owners.clear();
      if (first < live()) cut(first, base::os_error_with("failed to write a Skill file: ", first_err));
    };
    constexpr std::size_t kFlushBatch = 256;
    for (std::size_t t = 0; t < live(); ++t) {
      Txn& txn = txns_[t];
      if (int err = fsys_.make_dir(AT_FDCWD, txn.paths.staging.c_str(), 0777)) {
        cut(t, base::os_error_with("failed to create sync staging: ", err));
        break;
      }
      base::UniqueFd staging;
      if (int err = fsys_.open_dir(AT_FDCWD, txn.paths.staging.c_str(), staging)) {
        cut(t, base::os_error_with("failed to create sync staging: ", err));
        break;
      }
      std::vector<base::UniqueFd> own;
      if (auto written = skills::write_staging_unflushed(fsys_, staging.get(), items_[txn.item].package->files, own);
          !written) {
        cut(t, written.error());
        break;
      }
      own.push_back(std::move(staging));
      for (auto& fd : own) {
        fds.push_back(std::move(fd));
        owners.push_back(t);
      }
      if (fds.size() >= kFlushBatch) flush();
    }
    flush();
  }

  // Records the skills before the cut as managed and saves the state: the
  // commit point of all their transactions. Then clears what the committed
  // transactions left.
  void commit() {
    if (cut_ == 0) return;
    for (std::size_t i = 0; i < cut_; ++i) {
      const skills::ValidatedPackage& package = *items_[i].package;
      state_.managed.insert_or_assign(package.name,
                                      ManagedSkill{package.digest, items_[i].revision, package.install_target});
    }
    if (auto saved = save_sync_state(fsys_, state_dir_, state_); !saved) {
      for (std::size_t i = 0; i < cut_; ++i) restore_managed_entry(state_, items_[i].package->name, previous_[i]);
      std::string error = saved.error();
      bool reported = false;
      for (std::size_t t = 0; t < live(); ++t) {
        if (auto undone = rollback_pending_sync(fsys_, txns_[t].paths, SyncJournalPhase::activated,
                                                txns_[t].journal.desired_sha256);
            !undone && !reported) {
          error += "; Skill rollback failed: " + undone.error();
          reported = true;
        }
      }
      result_.error = std::move(error);
      return;
    }
    // Committed. Leftovers that cannot be removed now are finished by the
    // next recovery of their skill, so the installs still count as done.
    for_each_parallel(live(), [&](std::size_t t) {
      if (auto done = commit_pending_sync(fsys_, txns_[t].paths); !done)
        std::fprintf(stderr, "WARN norvelta_lib::server: synced Skill committed but cleanup is pending: %s\n",
                     done.error().c_str());
    });
    result_.applied = cut_;
    for (std::size_t i = 0; i < cut_; ++i) ++(unchanged_[i] ? result_.unchanged : result_.installed);
  }

  skills::Fs& fsys_;
  const fs::path& state_dir_;
  const std::vector<SyncBatchItem>& items_;
  LocalSyncState& state_;
  // Skills from this index on are left out of the commit.
  std::size_t cut_;
  std::vector<std::optional<ManagedSkill>> previous_;
  std::vector<bool> unchanged_;
  std::vector<Txn> txns_;
  std::size_t live_txns_ = 0;
  SyncBatchResult result_;
};

}  // namespace

SyncBatchResult apply_synced_packages(skills::Fs& fsys, const fs::path& state_dir,
                                      const std::vector<SyncBatchItem>& items, LocalSyncState& state) {
  return GroupInstall(fsys, state_dir, items, state).run();
}

Result<bool> apply_synced_package(skills::Fs& fsys, const fs::path& root, const fs::path& state_dir,
                                  const skills::ValidatedPackage& package, std::uint64_t revision,
                                  LocalSyncState& state) {
  auto done = apply_synced_packages(fsys, state_dir, {SyncBatchItem{root, &package, revision}}, state);
  if (done.error) return fail(std::move(*done.error));
  return done.unchanged == 1;
}

}  // namespace norvelta::sync
