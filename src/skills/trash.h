#pragma once
// Removing local skills by moving their whole folders to the desktop's
// Trash (one at a time or in batches), and opening a folder of the local
// library in the file manager.
//
// Only skills the program may edit can be moved (the writability rule of
// local_skills), checked once without and once more under the installer
// lock, so a folder that changed in between is left alone. Nothing is ever
// deleted outright: the Trash keeps every moved folder restorable.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/result.h"
#include "platform/opener.h"
#include "platform/trash.h"
#include "skills/local_skills.h"
#include "skills/skill_index.h"

namespace norvelta::skills {

namespace fs = std::filesystem;

// A batch names 1 to this many SKILL.md paths (repeats counted).
inline constexpr std::size_t max_trash_batch = 1000;

// One skill of a batch that was not moved. JSON keys in this order: skill,
// message. `skill` is the requested path when the index does not hold it,
// the skill's name for every later failure.
struct LocalSkillMutationFailure {
  std::string skill;
  std::string message;
  bool operator==(const LocalSkillMutationFailure&) const = default;
};
constexpr auto json_fields(base::json::Tag<LocalSkillMutationFailure>) {
  using base::json::field;
  return base::json::fields(field("skill", &LocalSkillMutationFailure::skill),
                            field("message", &LocalSkillMutationFailure::message));
}

// The result of a batch. JSON keys in this order: completed, failed.
struct BatchLocalSkillMutation {
  std::uint64_t completed = 0;
  std::vector<LocalSkillMutationFailure> failed;
};
constexpr auto json_fields(base::json::Tag<BatchLocalSkillMutation>) {
  using base::json::field;
  return base::json::fields(field("completed", &BatchLocalSkillMutation::completed),
                            field("failed", &BatchLocalSkillMutation::failed));
}
using base::json::to_json;

namespace local_skills {

// Moves one writable skill's folder to the Trash; answers its canonical
// SKILL.md path and display form as they were before the move.
[[nodiscard]] Result<LocalSkillMutation> move_to_trash(const fs::path& home, SkillIndexState& index,
                                                       const InstallerLockHandle& lock, std::string_view skill_path,
                                                       platform::Trash& trash = platform::system_trash());

// Moves up to max_trash_batch skills under one hold of the installer lock,
// deepest folders first. Fails as a whole only for a list of the wrong size
// or a poisoned lock; every other problem is one entry of `failed`.
[[nodiscard]] Result<BatchLocalSkillMutation> move_many_to_trash(const fs::path& home, SkillIndexState& index,
                                                                 const InstallerLockHandle& lock,
                                                                 const std::vector<std::string>& skill_paths,
                                                                 platform::Trash& trash = platform::system_trash());

// Shows a library folder in the file manager: only a root of the scan or a
// folder holding a scanned skill's folder. Returns once the opener started.
[[nodiscard]] Status open_folder(const fs::path& home, SkillIndexState& index, std::string_view folder_path,
                                 platform::Opener& opener = platform::system_opener());

}  // namespace local_skills

// Blocking bodies of the commands. A successful move drops the index
// snapshot; a batch drops it whenever it returns a result, even with
// nothing moved.
[[nodiscard]] Result<LocalSkillMutation> trash_local_skill_blocking(SkillIndexState index, const fs::path& home,
                                                                    const InstallerLockHandle& lock,
                                                                    const std::string& skill_path,
                                                                    platform::Trash& trash = platform::system_trash());
[[nodiscard]] Result<BatchLocalSkillMutation> trash_local_skills_blocking(
    SkillIndexState index, const fs::path& home, const InstallerLockHandle& lock,
    const std::vector<std::string>& skill_paths, platform::Trash& trash = platform::system_trash());
[[nodiscard]] Status open_local_folder_blocking(SkillIndexState index, const fs::path& home,
                                                const std::string& folder_path,
                                                platform::Opener& opener = platform::system_opener());

}  // namespace norvelta::skills
