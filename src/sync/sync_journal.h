#pragma once
// The journal of one synced skill's install transaction: its record, the
// names of the transaction's files beside the skill folder, and the
// journal's writes and reads.
//
// Every journal write goes to a temporary file that is flushed and renamed
// over (or swapped with) the journal, and the directory is flushed, so a
// journal is always whole. A group install issues the two halves of each
// write (prepare, then publish once the flush is done) for several skills
// at once.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/file_system.h"
#include "base/json.h"
#include "base/result.h"
#include "skills/install_target.h"

namespace norvelta::sync {

inline constexpr std::size_t kMaxJournalBytes = 4096;

enum class SyncJournalPhase { staging, prepared, backed_up, activated };
inline constexpr std::array<SyncJournalPhase, 4> kJournalPhases = {SyncJournalPhase::staging,
                                                                   SyncJournalPhase::prepared,
                                                                   SyncJournalPhase::backed_up,
                                                                   SyncJournalPhase::activated};
std::string_view journal_phase_name(SyncJournalPhase phase);

struct SyncJournal {
  std::string skill_key;
  std::string desired_sha256;
  std::uint64_t desired_revision = 0;
  skills::InstallTarget install_target = skills::InstallTarget::agents;
  SyncJournalPhase phase = SyncJournalPhase::staging;
  bool operator==(const SyncJournal&) const = default;
};

// A journal is one of our own files: read strictly (exactly these keys,
// each once, or the array of the values in this order; a phase or target
// as its name or as {"name":null}).
constexpr auto json_enum(base::json::Tag<SyncJournalPhase>) {
  return base::json::strict_enum_names(kJournalPhases, journal_phase_name);
}
constexpr auto json_fields(base::json::Tag<SyncJournal>) {
  using base::json::field;
  return base::json::strict_fields(field("skillKey", &SyncJournal::skill_key),
                                   field("desiredSha256", &SyncJournal::desired_sha256),
                                   field("desiredRevision", &SyncJournal::desired_revision),
                                   field("installTarget", &SyncJournal::install_target),
                                   field("phase", &SyncJournal::phase));
}

// The names a transaction of the skill `name` in `root` uses.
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

// Compact JSON, keys in declared order.
std::string encode_sync_journal(const SyncJournal& journal);
// Strict reading; the error is a description (callers answer
// "sync journal is invalid").
[[nodiscard]] Result<SyncJournal> decode_sync_journal(std::string_view bytes);

// Reads a journal file without following a final link: more than
// kMaxJournalBytes or bytes that do not decode are "sync journal is
// invalid", a read that fails is "failed to read sync journal: {}".
[[nodiscard]] Result<SyncJournal> read_sync_journal(const std::filesystem::path& journal);

// The whole write: the first journal of a transaction (`create_new`) or a
// later phase's rewrite of an existing one.
[[nodiscard]] Status write_sync_journal(base::Fs& fs, const PendingSyncInstall& paths, const SyncJournal& journal,
                                        bool create_new);
// Its first half: the encoded journal is written to the temporary name,
// not yet flushed or renamed; `file` stays open for the caller's flush.
[[nodiscard]] Status prepare_sync_journal(base::Fs& fs, const PendingSyncInstall& paths, const SyncJournal& journal,
                                          bool create_new, base::UniqueFd& file);
// Its second half, once the temporary file is flushed: the rename that
// puts the journal in place. The caller flushes the directory afterwards.
[[nodiscard]] Status publish_sync_journal(base::Fs& fs, const PendingSyncInstall& paths, bool create_new);

}  // namespace norvelta::sync
