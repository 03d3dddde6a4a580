#pragma once
// The in-memory index of the last scan. Commands that act on one local skill
// name it by the `path` text the scan reported; the index accepts nothing
// else and re-checks the file on disk before handing it out. Commands that
// change skill folders drop the snapshot so the next lookup scans again.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "skills/scanner.h"

namespace norvelta::skills {

namespace fs = std::filesystem;

inline constexpr std::string_view skill_path_invalid = "Skill path must be an absolute SKILL.md path";
inline constexpr std::string_view skill_index_unavailable = "local Skill index is unavailable";
inline constexpr std::string_view skill_not_found = "Skill was not found by the local scanner";
inline constexpr std::string_view indexed_inspect_failed = "failed to inspect indexed SKILL.md: ";
inline constexpr std::string_view indexed_not_a_file = "Indexed SKILL.md is no longer a file";
inline constexpr std::string_view indexed_resolve_failed = "failed to resolve indexed SKILL.md: ";
inline constexpr std::string_view indexed_path_changed =
    "Skill path changed since the last local scan; refresh and try again";
inline constexpr std::string_view indexed_file_changed =
    "Skill file changed since the last local scan; refresh and try again";

// One skill of the snapshot with the identity of its file at scan time.
struct IndexedSkill {
  SkillSummary summary;
  fs::path canonical_path;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool in_configured_root = false;  // found under at least one configured root

  // Whether the file is still the one the scan saw: a regular file at the
  // same canonical path with the same device and inode.
  [[nodiscard]] Status revalidate() const;
};

// How long after the last scan the process gives the memory its threads
// freed back to the system (the scan's answer is built and sent by then).
inline constexpr std::chrono::milliseconds kMemoryReleaseDelay{1000};

// A shared handle (cheap to copy into blocking jobs) to the snapshot of the
// last scan behind a reader-writer lock.
class SkillIndexState {
 public:
  using Scanner = std::function<SkillScanResult(const fs::path& home)>;

  // Production scans with scan_all and the system's file-name search.
  SkillIndexState();
  // Tests inject the scan (to count scans or to hold one mid-way).
  explicit SkillIndexState(Scanner scanner);

  // The cached result unless `force` or there is none; otherwise a full scan
  // whose result is stored (unless the index was invalidated meanwhile or
  // its lock is poisoned). Without `force`, a scan of the same home that is
  // already running (and began after the last invalidation) is waited for
  // instead of walking the folders a second time. The memory scans freed
  // goes back to the system once none has ended for kMemoryReleaseDelay,
  // off the caller's thread. Never fails.
  SkillScanResult scan(const fs::path& home, bool force) const;
  // A copy of the stored result; none when empty or poisoned.
  std::optional<SkillScanResult> cached_scan() const;
  // The indexed skill reported at `skill_path` (an absolute path ending in
  // SKILL.md, as the scan wrote it; doubled or trailing separators and "."
  // components do not matter), revalidated. A failed revalidation drops the
  // snapshot.
  [[nodiscard]] Result<IndexedSkill> find(const fs::path& home, std::string_view skill_path) const;
  // Drops the snapshot; scans that began before this call do not store
  // their result.
  void invalidate() const;

  // Test hook: poisons the lock as a writer failing mid-update would.
  void poison_for_test() const;
  // Test hook: runs inside every find once the lookup holds its snapshot
  // and before it looks the skill up (where another command's invalidation
  // must not matter). Set it before any other thread uses the index.
  void set_lookup_hook_for_test(std::function<void()> hook) const;

  // The shared state behind every copy of the handle (defined in the
  // source file only).
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Body of the scan_skills command.
SkillScanResult scan_skills_blocking(const SkillIndexState& index, const fs::path& home, bool force);

}  // namespace norvelta::skills
