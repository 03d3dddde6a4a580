#include "skills/trash.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "base/paths.h"
#include "skills/install.h"
#include "skills/roots.h"

namespace norvelta::skills {

namespace local_skills {

namespace {

constexpr std::string_view folder_changed = "Skill directory changed before it could be moved to Trash";
constexpr std::string_view trash_failed = "failed to move the Skill to Trash: ";

// Both paths are canonical and absolute; compare them component by
// component so no trailing or doubled separator can make them differ.
bool same_folder(const fs::path& a, const fs::path& b) { return base::path_components(a) == base::path_components(b); }

// One skill that passed the first checks of a batch.
struct TrashCandidate {
  std::string name;
  ScannedSkillPath scanned;
  fs::path folder;
  std::size_t depth = 0;
};

}  // namespace

Result<LocalSkillMutation> move_to_trash(const fs::path& home, SkillIndexState& index, const InstallerLockHandle& lock,
                                         std::string_view skill_path, platform::Trash& trash) {
  auto scanned = find_scanned_skill(home, index, skill_path);
  if (!scanned) return fail(scanned.error());
  auto canonical = mutable_document_path(home, *scanned);
  if (!canonical) return fail(canonical.error());
  fs::path folder = canonical->parent_path();
  // Computed before the move: afterwards the file is no longer there.
  LocalSkillMutation result{base::path_text(*canonical), display_home_path(home, *canonical)};

  auto guard = take_operation_lock(lock);
  if (!guard) return fail(guard.error());
  auto again = mutable_document_path(home, *scanned);
  if (!again) return fail(again.error());
  if (!same_folder(again->parent_path(), folder)) return fail(std::string(folder_changed));
  if (auto moved = trash.move_to_trash(folder); !moved) return fail(std::string(trash_failed) + moved.error());
  return result;
}

Result<BatchLocalSkillMutation> move_many_to_trash(const fs::path& home, SkillIndexState& index,
                                                   const InstallerLockHandle& lock,
                                                   const std::vector<std::string>& skill_paths,
                                                   platform::Trash& trash) {
  if (skill_paths.empty() || skill_paths.size() > max_trash_batch) {
    return fail("select between 1 and 1000 local Skills");
  }

  BatchLocalSkillMutation batch;
  std::vector<TrashCandidate> candidates;
  std::unordered_set<std::string_view> seen;
  for (const auto& entry : skill_paths) {
    // Repeats are the same text byte for byte; two spellings of one path
    // are not repeats (the second then fails its re-check after the move).
    if (!seen.insert(entry).second) continue;
    auto scanned = find_scanned_skill(home, index, entry);
    if (!scanned) {
      batch.failed.push_back({entry, scanned.error()});
      continue;
    }
    std::string name = scanned->skill.summary.name;
    auto canonical = mutable_document_path(home, *scanned);
    if (!canonical) {
      batch.failed.push_back({std::move(name), canonical.error()});
      continue;
    }
    fs::path folder = canonical->parent_path();
    std::size_t depth = base::path_components(folder).size();
    candidates.push_back({std::move(name), std::move(*scanned), std::move(folder), depth});
  }

  // Deepest folders first, so a skill folder nested inside another selected
  // one is moved before the folder that holds it; equal depths keep the
  // order of the list.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const TrashCandidate& a, const TrashCandidate& b) { return a.depth > b.depth; });

  // One hold of the lock for the whole batch, taken even when nothing is
  // left to move so the call still waits for a change in progress.
  auto guard = take_operation_lock(lock);
  if (!guard) return fail(guard.error());
  for (const auto& candidate : candidates) {
    auto canonical = mutable_document_path(home, candidate.scanned);
    if (!canonical) {
      batch.failed.push_back({candidate.name, canonical.error()});
      continue;
    }
    if (!same_folder(canonical->parent_path(), candidate.folder)) {
      batch.failed.push_back({candidate.name, std::string(folder_changed)});
      continue;
    }
    if (auto moved = trash.move_to_trash(candidate.folder); !moved) {
      batch.failed.push_back({candidate.name, std::string(trash_failed) + moved.error()});
      continue;
    }
    ++batch.completed;
  }
  return batch;
}

Status open_folder(const fs::path& home, SkillIndexState& index, std::string_view folder_path,
                   platform::Opener& opener) {
  if (folder_path.empty() || folder_path.front() != '/') return fail("Skill folder path must be absolute");
  // The system calls below would stop at an embedded NUL and so check and
  // open a different folder than the one named; no real path holds one.
  if (folder_path.find('\0') != std::string_view::npos) {
    return fail(base::os_error_with("failed to inspect the Skill folder: ", EINVAL));
  }
  fs::path folder{std::string(folder_path)};
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return fail(base::os_error_with("failed to inspect the Skill folder: ", errno));
  if (!S_ISDIR(st.st_mode)) return fail("Skill folder must be a real directory");
  auto canonical = base::resolve_path(folder);
  if (!canonical) return fail(base::os_error_with("failed to resolve the Skill folder: ", canonical.error()));

  SkillScanResult scan = index.scan(home, false);
  bool allowed = false;
  for (const auto& root : scan.roots) {
    auto resolved = base::resolve_path(fs::path(root.absolute_path));
    if (resolved && same_folder(*resolved, *canonical)) {
      allowed = true;
      break;
    }
  }
  if (!allowed) {
    // The folder that holds a skill's folder: a group of skills the library
    // shows together. Each distinct one is resolved once.
    std::set<fs::path> tried;
    for (const auto& skill : scan.skills) {
      fs::path skill_md = summary_file(skill);
      if (base::path_components(skill_md).size() < 2) continue;
      fs::path holder = skill_md.parent_path().parent_path();
      if (!tried.insert(holder).second) continue;
      auto resolved = base::resolve_path(holder);
      if (resolved && same_folder(*resolved, *canonical)) {
        allowed = true;
        break;
      }
    }
  }
  if (!allowed) return fail("Folder was not found by the local Skill scanner");

  // Started without waiting; the opener's child is reaped in the background.
  if (auto opened = opener.open(canonical->native()); !opened) {
    return fail("failed to open the Skill folder: " + opened.error());
  }
  return {};
}

}  // namespace local_skills

Result<LocalSkillMutation> trash_local_skill_blocking(SkillIndexState index, const fs::path& home,
                                                      const InstallerLockHandle& lock, const std::string& skill_path,
                                                      platform::Trash& trash) {
  auto result = local_skills::move_to_trash(home, index, lock, skill_path, trash);
  if (result) index.invalidate();
  return result;
}

Result<BatchLocalSkillMutation> trash_local_skills_blocking(SkillIndexState index, const fs::path& home,
                                                            const InstallerLockHandle& lock,
                                                            const std::vector<std::string>& skill_paths,
                                                            platform::Trash& trash) {
  auto result = local_skills::move_many_to_trash(home, index, lock, skill_paths, trash);
  if (result) index.invalidate();
  return result;
}

Status open_local_folder_blocking(SkillIndexState index, const fs::path& home, const std::string& folder_path,
                                  platform::Opener& opener) {
  return local_skills::open_folder(home, index, folder_path, opener);
}

}  // namespace norvelta::skills
