#include "sync/sync_install.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/parallel.h"
#include "skills/install.h"
#include "sync/sync_journal.h"
#include "sync/sync_recovery.h"

namespace norvelta::sync {

namespace fs = std::filesystem;

namespace {

void restore_managed_entry(LocalSyncState& state, const std::string& name,
                           const std::optional<ManagedSkill>& previous) {
  if (previous)
    state.managed.insert_or_assign(name, *previous);
  else
    state.managed.erase(name);
}

// Runs work(i) for every i below n from a few threads at once. Removing or
// replacing a file frees its blocks, and on a busy disk each such call
// waits on the file system for a few milliseconds; issued side by side
// those waits overlap. The calls of one skill never run in parallel with
// each other: each i is one skill's step.
template <class Work>
void for_each_parallel(std::size_t n, Work work, std::size_t threads = 8) {
  constexpr std::size_t kPerThread = 2;  // below this, a helper is not worth asking for
  base::parallel_for(n, std::min(threads, std::max<std::size_t>(1, (n + kPerThread - 1) / kPerThread)), work);
}

// The clean-up after a commit removes two journal files with data per
// skill, and on a file system that discards freed blocks at once each of
// those removals waits for the device: they are nothing but waits, so the
// clean-up asks for as many threads as a loop may have.
constexpr std::size_t kCleanupThreads = base::kMostParallelWidth;

// One skill of a group install on its way through the transaction.
struct Txn {
  std::size_t item = 0;  // index into the batch
  PendingSyncInstall paths;
  SyncJournal journal;
  // Whether a journal of this transaction is on disk (the first write
  // succeeded), whether its next journal waits under the temporary name,
  // and whether the previous folder was moved to the backup.
  bool journal_on_disk = false;
  bool journal_pending = false;
  bool backed_up = false;
  // The digest of the target folder that the decision to install was made
  // on; none when there was no folder. Whatever is moved to the backup must
  // still have it, since the backup is deleted once the install commits.
  std::optional<std::string> decided_digest;
  // The text that answers content found at the target that the decision
  // did not see.
  std::string conflict;
};

// The group install: every skill of the batch goes through the steps of the
// single install in the same order, but one step at a time for all of them,
// and the flushes that the steps wait for are gathered into a few rounds,
// so the kernel turns them into a few device flushes instead of one round
// trip per file and skill. The order that makes a power loss safe is kept
// for every skill:
//   - its "staging" journal, and the root entry naming it, are durable
//     before its staging folder appears;
//   - its staged copy is durable before its journal says "prepared", and
//     that journal is durable before the copy moves into place (a rollback
//     from "staging" never looks at the target);
//   - every journal is flushed under its temporary name before the rename
//     that puts it in place;
//   - every rename of a skill folder is durable before the state that
//     commits it, and the state before the journal and backup go.
// A later phase's journal need not be durable before the next step: a
// rollback from any phase after "staging" finds the folders by what is on
// disk (the backup, and the target's digest), not by the phase.
//
// A failure of one skill stops the batch at that skill, as a sequential run
// would: the skills before it are committed, the failing one and those
// after it (which a sequential run would not have reached) are rolled back
// to what they were.
class GroupInstall {
 public:
  GroupInstall(base::Fs& fsys, const fs::path& state_dir, const std::vector<SyncBatchItem>& items,
               LocalSyncState& state, const std::string* cursor)
      : fsys_(fsys), state_dir_(state_dir), items_(items), state_(state), cursor_(cursor), cut_(items.size()) {}

  SyncBatchResult run() {
    decide();
    write_journals(SyncJournalPhase::staging, true, [](const Txn&) { return true; });
    flush_files();
    publish_journals(true);
    add_roots();
    flush_files();

    stage_trees();
    write_journals(SyncJournalPhase::prepared, false, [](const Txn&) { return true; });
    flush_files();
    publish_journals(false);

    back_up_targets();
    write_journals(SyncJournalPhase::backed_up, false, [](const Txn& txn) { return txn.backed_up; });
    add_roots();
    flush_files();
    publish_journals(false);

    for (std::size_t t = 0; t < live(); ++t) {
      Txn& txn = txns_[t];
      if (int err = fsys_.rename(AT_FDCWD, txn.paths.staging.c_str(), AT_FDCWD, txn.paths.target.c_str())) {
        cut(t, base::os_error_with("failed to activate synced Skill: ", err));
        break;
      }
    }
    write_journals(SyncJournalPhase::activated, false, [](const Txn&) { return true; });
    commit();
    return result_;
  }

 private:
  // What a descriptor of a flush round belongs to.
  enum class Kind { journal, tree, root, state };
  struct Pending {
    base::UniqueFd fd;
    // The transaction a journal or tree belongs to; for a root, the first
    // transaction in it.
    std::size_t owner;
    Kind kind;
  };

  // Transactions still in the batch: those of the skills before the cut.
  std::size_t live() const { return live_txns_; }

  // Moves every live target aside to its backup, then checks that each
  // backup holds what the decision to replace it saw. The decision was made
  // before the journals and staging trees were written, and the person (or
  // an agent) may have saved into the skill folder since: that content
  // would end in the backup and be deleted with it at the commit. Hashing
  // after the rename sees every save made through the folder's path, since
  // later saves can no longer reach the backup. A skill whose folder
  // changed stops the batch there with the conflict, and the rollback puts
  // its folder, edit included, back in place.
  void back_up_targets() {
    for (std::size_t t = 0; t < live(); ++t) {
      Txn& txn = txns_[t];
      if (!base::entry_exists(fsys_, txn.paths.target)) continue;
      if (!txn.decided_digest) {
        // A folder appeared where the decision saw none.
        cut(t, txn.conflict);
        break;
      }
      if (int err = fsys_.rename(AT_FDCWD, txn.paths.target.c_str(), AT_FDCWD, txn.paths.backup.c_str())) {
        cut(t, base::os_error_with("failed to back up synced Skill: ", err));
        break;
      }
      txn.backed_up = true;
    }
    // Reading the backups is most of this step's time; the skills are read
    // side by side.
    std::vector<std::optional<std::string>> changed(live());
    for_each_parallel(live(), [&](std::size_t t) {
      const Txn& txn = txns_[t];
      if (!txn.backed_up) return;
      // A folder that no longer reads as a skill (its SKILL.md removed, a
      // file made unreadable) has changed as well.
      auto digest = folder_digest(txn.paths.backup);
      if (!digest || *digest != *txn.decided_digest) changed[t] = txn.conflict;
    });
    for (std::size_t t = 0; t < changed.size() && t < live(); ++t) {
      if (changed[t]) {
        cut(t, std::move(*changed[t]));
        break;
      }
    }
  }

  // Checks every backup once more right before the state save that commits
  // its transaction, after which the backup is deleted. The check after the
  // move aside sees every save made through the folder's path, but not a
  // program that opened a file of the folder before the move: an agent that
  // keeps its SKILL.md open and appends, or an editor that saves into the
  // file it has open, still writes into the backup. Such a write is in the
  // backup's digest now. The skill then stops with the conflict, as for a
  // save through the path, and the rollback puts the edited copy back. A
  // write that comes later still than this check lands while the commit is
  // made durable, and is lost as any write into a file that is being
  // deleted.
  void recheck_backups() {
    // One byte per skill (not a packed vector<bool>): the threads write
    // their own elements at once.
    std::vector<unsigned char> changed(live(), 0);
    for_each_parallel(live(), [&](std::size_t t) {
      const Txn& txn = txns_[t];
      if (!txn.backed_up) return;
      auto digest = folder_digest(txn.paths.backup);
      if (!digest || *digest != *txn.decided_digest) changed[t] = 1;
    });
    for (std::size_t t = 0; t < changed.size() && t < live(); ++t) {
      if (changed[t]) {
        cut(t, txns_[t].conflict);
        break;
      }
    }
  }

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
        // The skills before this one are still installed and committed.
        live_txns_ = txns_.size();
      };
      if (auto ready = skills::ensure_real_directory(item.root, "Skill root"); !ready) return stop(ready.error());
      PendingSyncInstall paths = sync_install_paths(item.root, package.name);
      std::optional<std::string> cleanup_pending;
      if (auto recovered = recover_sync_install(fsys_, paths, package, state_, &cleanup_pending); !recovered)
        return stop(recovered.error());
      struct stat st {};
      bool present = fsys_.stat_at(AT_FDCWD, paths.target.c_str(), st) == 0;
      if (present && !S_ISDIR(st.st_mode)) return stop("managed Skill target is not a real directory: " + package.name);
      if (auto it = state_.managed.find(package.name); it != state_.managed.end()) previous_[i] = it->second;
      const bool managed = previous_[i] && previous_[i]->install_target == package.install_target;
      std::optional<std::string> decided_digest;
      if (present) {
        auto digest = folder_digest(paths.target);
        if (!digest) return stop(digest.error());
        const auto& previous = previous_[i];
        if (managed) {
          if (*digest != previous->sha256) return stop(local_changes_conflict(package.name));
          unchanged_[i] = *digest == package.digest;
        } else {
          if (*digest != package.digest) return stop("local Skill conflicts with the remote Skill: " + package.name);
          unchanged_[i] = true;
        }
        decided_digest = std::move(*digest);
      }
      // Leftovers of a committed transaction that could not be removed hold
      // the names a new transaction needs, and its journal stays valid only
      // while the managed entry is the one it committed. So the skill goes
      // on only when it is found unchanged at that very entry.
      if (cleanup_pending &&
          !(unchanged_[i] && previous_[i] == ManagedSkill{package.digest, item.revision, package.install_target}))
        return stop("failed to finish sync transaction: " + *cleanup_pending);
      if (!unchanged_[i]) {
        Txn txn;
        txn.item = i;
        txn.paths = paths;
        txn.journal =
            SyncJournal{package.name, package.digest, item.revision, package.install_target, SyncJournalPhase::staging};
        txn.decided_digest = std::move(decided_digest);
        txn.conflict = managed ? local_changes_conflict(package.name)
                               : "local Skill conflicts with the remote Skill: " + package.name;
        txns_.push_back(std::move(txn));
      }
    }
    live_txns_ = txns_.size();
  }

  // Stops the batch at transaction `t`: it and every later one are rolled
  // back, and the skills from its own on are left out of the commit.
  void cut(std::size_t t, std::string error) {
    if (t >= live_txns_) return;
    // Descriptors of the transactions that leave are closed first, so that
    // their files can be removed.
    std::erase_if(round_,
                  [&](const Pending& p) { return (p.kind == Kind::journal || p.kind == Kind::tree) && p.owner >= t; });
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
    txn.journal_pending = false;
    if (!txn.journal_on_disk) return {};
    // The phase the journal on disk holds: a failed write leaves the one
    // before it.
    SyncJournalPhase phase = txn.journal.phase;
    if (auto on_disk = read_sync_journal(txn.paths.journal)) phase = on_disk->phase;
    return rollback_pending_sync(fsys_, txn.paths, phase, txn.journal.desired_sha256);
  }

  // Adds the skill roots of the live transactions to the round: their
  // flush makes the renames and new entries in them durable.
  void add_roots() {
    std::vector<fs::path> roots;
    for (std::size_t t = 0; t < live(); ++t) {
      const fs::path& root = txns_[t].paths.root;
      if (std::find(roots.begin(), roots.end(), root) != roots.end()) continue;
      base::UniqueFd dir;
      if (int err = fsys_.open_dir(AT_FDCWD, root.c_str(), dir)) return cut(t, base::os_error_text(err));
      roots.push_back(root);
      round_.push_back(Pending{std::move(dir), t, Kind::root});
    }
  }

  // Flushes every descriptor of the round together. A failure stops the
  // batch at the first transaction it touches (a root's failure touches
  // every transaction in that root). Fails when the new sync state's flush
  // failed.
  Status flush_round() {
    std::vector<base::UniqueFd> fds;
    fds.reserve(round_.size());
    for (auto& p : round_) fds.push_back(std::move(p.fd));
    std::vector<Pending> flushed = std::move(round_);
    round_.clear();
    if (fds.empty()) return {};
    std::vector<int> errors;
    (void)skills::flush_all(fsys_, fds, &errors, skills::FlushScope::file_system_allowed);
    std::size_t first = SIZE_MAX;
    std::string error;
    Status state = {};
    for (std::size_t k = 0; k < flushed.size(); ++k) {
      if (errors[k] == 0) continue;
      const Pending& p = flushed[k];
      if (p.kind == Kind::state) {
        state = fail(base::os_error_with("failed to write sync state: ", errors[k]));
      } else if (p.owner < first) {
        first = p.owner;
        error = p.kind == Kind::tree ? base::os_error_with("failed to write a Skill file: ", errors[k])
                                     : base::os_error_with("failed to write sync journal: ", errors[k]);
      }
    }
    if (first < live()) cut(first, std::move(error));
    return state;
  }

  // A round that holds no sync state: its failures cut transactions and
  // leave no status to read.
  void flush_files() { (void)flush_round(); }

  // Writes the journal of every live transaction that `wanted` picks with
  // `phase` to its temporary name, for the next round to flush.
  template <class Pick>
  void write_journals(SyncJournalPhase phase, bool create_new, Pick wanted) {
    for (std::size_t t = 0; t < live(); ++t) {
      Txn& txn = txns_[t];
      if (!wanted(txn)) continue;
      txn.journal.phase = phase;
      base::UniqueFd file;
      if (auto prepared = prepare_sync_journal(fsys_, txn.paths, txn.journal, create_new, file); !prepared) {
        cut(t, prepared.error());
        break;
      }
      txn.journal_pending = true;
      round_.push_back(Pending{std::move(file), t, Kind::journal});
    }
  }

  // Renames the flushed temporary journals into place. The caller flushes
  // the roots in a later round.
  void publish_journals(bool create_new) {
    std::vector<std::size_t> picked;
    for (std::size_t t = 0; t < live(); ++t)
      if (txns_[t].journal_pending) picked.push_back(t);
    std::vector<std::optional<std::string>> failed(picked.size());
    for_each_parallel(picked.size(), [&](std::size_t p) {
      Txn& txn = txns_[picked[p]];
      txn.journal_pending = false;
      if (auto published = publish_sync_journal(fsys_, txn.paths, create_new); !published)
        failed[p] = published.error();
      else
        txn.journal_on_disk = true;
    });
    for (std::size_t p = 0; p < picked.size(); ++p) {
      if (failed[p]) {
        cut(picked[p], *failed[p]);
        break;
      }
    }
  }

  // Creates and fills the staging folder of one transaction; its files and
  // folders are left open in `owned` for the flush.
  Status stage_tree(Txn& txn, std::vector<base::UniqueFd>& owned) {
    if (int err = fsys_.make_dir(AT_FDCWD, txn.paths.staging.c_str(), 0777))
      return fail(base::os_error_with("failed to create sync staging: ", err));
    base::UniqueFd staging;
    if (int err = fsys_.open_dir(AT_FDCWD, txn.paths.staging.c_str(), staging))
      return fail(base::os_error_with("failed to create sync staging: ", err));
    if (auto written = skills::write_staging_unflushed(fsys_, staging.get(), items_[txn.item].package->files, owned);
        !written)
      return written;
    owned.push_back(std::move(staging));
    return {};
  }

  // Creates and fills every staging folder, several at once (each folder
  // is one thread's work); their files and folders join the round, which
  // is flushed early when it would hold too many open descriptors. Each
  // round of trees starts with the roots, opened before any file is
  // written, so a flush of the whole file system through them reports the
  // write-back errors of every file.
  void stage_trees() {
    constexpr std::size_t kMaxOpen = 512;
    // At most one descriptor per file and per folder, and the staging folder.
    auto most = [&](std::size_t t) { return 2 * items_[txns_[t].item].package->files.size() + 1; };
    for (std::size_t t = 0; t < live();) {
      if (round_.empty()) add_roots();
      std::size_t end = t, open = round_.size();
      while (end < live() && (end == t || open + most(end) <= kMaxOpen)) open += most(end++);
      std::vector<std::vector<base::UniqueFd>> owned(end - t);
      std::vector<Status> staged(end - t);
      for_each_parallel(end - t, [&](std::size_t k) { staged[k] = stage_tree(txns_[t + k], owned[k]); });
      for (std::size_t k = 0; k < end - t; ++k) {
        if (!staged[k]) {
          owned.clear();
          return cut(t + k, staged[k].error());
        }
        for (auto& fd : owned[k]) round_.push_back(Pending{std::move(fd), t + k, Kind::tree});
      }
      t = end;
      if (round_.size() >= kMaxOpen) flush_files();
    }
  }

  // Puts back the cursor that the commit was to record with the batch.
  void restore_cursor() {
    if (previous_cursor_) state_.cursor = std::move(*previous_cursor_);
    previous_cursor_.reset();
  }

  // Rolls back every live transaction after a failed commit.
  void abandon(std::string error) {
    for (std::size_t i = 0; i < cut_; ++i) restore_managed_entry(state_, items_[i].package->name, previous_[i]);
    restore_cursor();
    round_.clear();
    bool reported = false;
    for (std::size_t t = 0; t < live(); ++t) {
      (void)remove_if_exists(fsys_, txns_[t].paths.journal_next);
      if (auto undone = rollback_pending_sync(fsys_, txns_[t].paths, SyncJournalPhase::activated,
                                              txns_[t].journal.desired_sha256);
          !undone && !reported) {
        error += "; Skill rollback failed: " + undone.error();
        reported = true;
      }
    }
    result_.error = std::move(error);
  }

  // Records the skills before the cut as managed and saves the state: the
  // commit point of all their transactions. The new state file is flushed
  // in the same round as the renames it commits and put in place only once
  // that round and the renames of the last journals have succeeded, and
  // the backups it lets go still hold what was decided on. Then clears what
  // the committed transactions left.
  void commit() {
    if (cut_ == 0) {
      round_.clear();
      return;
    }
    for (std::size_t i = 0; i < cut_; ++i) {
      const skills::ValidatedPackage& package = *items_[i].package;
      state_.managed.insert_or_assign(package.name,
                                      ManagedSkill{package.digest, items_[i].revision, package.install_target});
    }
    if (cursor_ && cut_ == items_.size()) previous_cursor_ = std::exchange(state_.cursor, *cursor_);
    base::UniqueFd next;
    if (auto prepared = prepare_sync_state_save(fsys_, state_dir_, state_, next); !prepared)
      return abandon(prepared.error());
    round_.push_back(Pending{std::move(next), 0, Kind::state});
    add_roots();
    const std::size_t recorded = cut_;
    auto state_flushed = flush_round();
    if (cut_ == recorded && !state_flushed) return abandon(state_flushed.error());
    publish_journals(false);
    recheck_backups();
    if (cut_ != recorded) {
      // A step stopped the batch: the prepared state names skills that are
      // now rolled back. The state of those that remain is saved anew.
      for (std::size_t i = cut_; i < recorded; ++i)
        restore_managed_entry(state_, items_[i].package->name, previous_[i]);
      restore_cursor();
      (void)remove_if_exists(fsys_, state_dir_ / kNextFileName);
      if (cut_ == 0) return;
      if (auto saved = save_sync_state(fsys_, state_dir_, state_); !saved) return abandon(saved.error());
    } else if (auto published = publish_sync_state_save(fsys_, state_dir_); !published) {
      return abandon(published.error());
    }
    // Committed. Leftovers that cannot be removed now are finished by the
    // next recovery of their skill, so the installs still count as done.
    for_each_parallel(
        live(),
        [&](std::size_t t) {
          if (auto done = commit_pending_sync(fsys_, txns_[t].paths); !done)
            base::log_warning("synced Skill committed but cleanup is pending: " + done.error());
        },
        kCleanupThreads);
    result_.applied = cut_;
    result_.cursor_saved = previous_cursor_.has_value();
    for (std::size_t i = 0; i < cut_; ++i) ++(unchanged_[i] ? result_.unchanged : result_.installed);
  }

  base::Fs& fsys_;
  const fs::path& state_dir_;
  const std::vector<SyncBatchItem>& items_;
  LocalSyncState& state_;
  // The cursor to record with a batch that commits whole, and the one it
  // replaced in the state while the commit is under way.
  const std::string* cursor_;
  std::optional<std::string> previous_cursor_;
  // Skills from this index on are left out of the commit.
  std::size_t cut_;
  std::vector<std::optional<ManagedSkill>> previous_;
  std::vector<bool> unchanged_;
  std::vector<Txn> txns_;
  std::size_t live_txns_ = 0;
  // Descriptors waiting for the next flush round.
  std::vector<Pending> round_;
  SyncBatchResult result_;
};

// Passes every operation on and notes whether one failed for lack of
// space. Operations run from several threads at once.
class SpaceWatch final : public base::Fs {
 public:
  explicit SpaceWatch(base::Fs& inner) : inner_(inner) {}
  bool ran_out() const { return ran_out_.load(); }

  int stat_at(int dir, const char* name, struct stat& st) override { return inner_.stat_at(dir, name, st); }
  int open_dir(int dir, const char* name, base::UniqueFd& out) override { return inner_.open_dir(dir, name, out); }
  int list_dir(int dir, std::vector<std::string>& names) override { return note(inner_.list_dir(dir, names)); }
  int create_new(int dir, const char* name, mode_t mode, base::UniqueFd& out) override {
    return note(inner_.create_new(dir, name, mode, out));
  }
  int write_all(int fd, std::string_view bytes) override { return note(inner_.write_all(fd, bytes)); }
  int sync(int fd) override { return note(inner_.sync(fd)); }
  int sync_file_system(int fd) override { return note(inner_.sync_file_system(fd)); }
  void start_writeback(int fd) override { inner_.start_writeback(fd); }
  int rename(int from_dir, const char* from, int to_dir, const char* to) override {
    return note(inner_.rename(from_dir, from, to_dir, to));
  }
  int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) override {
    return note(inner_.rename_noreplace(from_dir, from, to_dir, to));
  }
  int rename_exchange(int from_dir, const char* from, int to_dir, const char* to) override {
    return note(inner_.rename_exchange(from_dir, from, to_dir, to));
  }
  int open_existing(int dir, const char* name, base::UniqueFd& out) override {
    return note(inner_.open_existing(dir, name, out));
  }
  int truncate(int fd, off_t length) override { return note(inner_.truncate(fd, length)); }
  int change_mode(int fd, mode_t mode) override { return note(inner_.change_mode(fd, mode)); }
  int unlink(int dir, const char* name) override { return note(inner_.unlink(dir, name)); }
  int make_dir(int dir, const char* name, mode_t mode) override { return note(inner_.make_dir(dir, name, mode)); }
  int remove_dir(int dir, const char* name) override { return note(inner_.remove_dir(dir, name)); }

 private:
  int note(int err) {
    if (err == ENOSPC || err == EDQUOT) ran_out_.store(true);
    return err;
  }
  base::Fs& inner_;
  std::atomic<bool> ran_out_{false};
};

}  // namespace

SyncBatchResult apply_synced_packages(base::Fs& fsys, const fs::path& state_dir,
                                      const std::vector<SyncBatchItem>& items, LocalSyncState& state,
                                      const std::string* cursor) {
  SpaceWatch watch(fsys);
  SyncBatchResult result = GroupInstall(watch, state_dir, items, state, cursor).run();
  result.out_of_space = result.error && watch.ran_out();
  return result;
}

Result<bool> apply_synced_package(base::Fs& fsys, const fs::path& root, const fs::path& state_dir,
                                  const skills::ValidatedPackage& package, std::uint64_t revision,
                                  LocalSyncState& state) {
  auto done = apply_synced_packages(fsys, state_dir, {SyncBatchItem{root, &package, revision}}, state);
  if (done.error) return fail(std::move(*done.error));
  return done.unchanged == 1;
}

}  // namespace norvelta::sync
