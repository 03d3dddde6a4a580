#pragma once
// Reading, editing and creating local skill documents, and the writability
// rule that decides which scanned skills the program may change at all.
//
// A skill is always named by the SKILL.md path the last scan reported and is
// looked up in the skill index, so no command can reach a file the scan did
// not find. Every change of a skill folder holds the process-wide installer
// lock; validation runs before it is taken and the writability rule is
// checked again under it, because the folder may have changed meanwhile.
// Everything here is blocking file-system code for the blocking pool.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/result.h"
#include "skills/install_target.h"
#include "skills/installer_lock.h"
#include "skills/skill_index.h"

namespace norvelta::skills {

namespace fs = std::filesystem;

// The shared handle of the installer lock (ServerState::installer_lock).
using InstallerLockHandle = std::shared_ptr<InstallerLock>;

// A document opened in the editor, or written by the program, holds at most
// this many bytes (written ones at least 1).
inline constexpr std::size_t editor_limit = 1048576;

// The result of read_local_skill. JSON keys in this order: path,
// displayPath, content, editable.
struct LocalSkillDocument {
  std::string path;
  std::string display_path;
  std::string content;
  bool editable = false;
};
constexpr auto json_fields(base::json::Tag<LocalSkillDocument>) {
  using base::json::field;
  return base::json::fields(field("path", &LocalSkillDocument::path),
                            field("displayPath", &LocalSkillDocument::display_path),
                            field("content", &LocalSkillDocument::content),
                            field("editable", &LocalSkillDocument::editable));
}

// The result of a create, an edit or a move to the Trash. JSON keys in this
// order: path, displayPath.
struct LocalSkillMutation {
  std::string path;
  std::string display_path;
  bool operator==(const LocalSkillMutation&) const = default;
};
constexpr auto json_fields(base::json::Tag<LocalSkillMutation>) {
  using base::json::field;
  return base::json::fields(field("path", &LocalSkillMutation::path),
                            field("displayPath", &LocalSkillMutation::display_path));
}
using base::json::to_json;

namespace local_skills {

// A skill looked up for a document operation.
struct ScannedSkillPath {
  IndexedSkill skill;
  fs::path path;             // the SKILL.md path as the scan reported it
  std::string display_path;  // the summary's displayPath
  bool in_configured_root = false;
};

// SkillIndexState::find, its failure text unchanged.
[[nodiscard]] Result<ScannedSkillPath> find_scanned_skill(const fs::path& home, SkillIndexState& index,
                                                          std::string_view skill_path);

// The writability rule: the canonical SKILL.md path of a skill the program
// may change (revalidated, from a configured root, no symbolic link on its
// path, a real SKILL.md at least two components below a canonical writable
// root), or the text of the first check that failed.
[[nodiscard]] Result<fs::path> mutable_document_path(const fs::path& home, const ScannedSkillPath& scanned);

// The document for the editor, with `editable` telling whether a save may
// succeed. At most editor_limit bytes; FIFOs and devices never block it.
[[nodiscard]] Result<LocalSkillDocument> read(const fs::path& home, SkillIndexState& index,
                                              std::string_view skill_path);

// Saves an edited document over a writable skill's SKILL.md.
[[nodiscard]] Result<LocalSkillMutation> update(const fs::path& home, SkillIndexState& index,
                                                const InstallerLockHandle& lock, std::string_view skill_path,
                                                std::string_view content);

// Creates a new skill folder in the skill root of `target`.
[[nodiscard]] Result<LocalSkillMutation> create(const fs::path& home, const InstallerLockHandle& lock,
                                                InstallTarget target, std::string_view name,
                                                std::string_view description, std::string_view instructions);

// Takes the installer lock for an operation on local skills, waiting for
// the holder. A missing lock, or one a failed holder left poisoned (it is
// released again at once: a folder may be half done), fails with "local
// Skill operation lock is unavailable".
[[nodiscard]] Result<InstallerLock::Guard> take_operation_lock(const InstallerLockHandle& lock);

// Replaces one file's content durably: a sibling ".tmp" file with the old
// file's permission bits, flushed, then renamed over the path in one step.
[[nodiscard]] Status atomic_replace(const fs::path& path, std::string_view bytes);

}  // namespace local_skills

// Blocking bodies of the commands; the ones that change a skill folder drop
// the index snapshot when they succeed.
[[nodiscard]] Result<LocalSkillDocument> read_local_skill_blocking(SkillIndexState index, const fs::path& home,
                                                                   const std::string& skill_path);
[[nodiscard]] Result<LocalSkillMutation> update_local_skill_blocking(SkillIndexState index, const fs::path& home,
                                                                     const InstallerLockHandle& lock,
                                                                     const std::string& skill_path,
                                                                     const std::string& content);
[[nodiscard]] Result<LocalSkillMutation> create_local_skill_blocking(const SkillIndexState& index, const fs::path& home,
                                                                     const InstallerLockHandle& lock,
                                                                     InstallTarget target, const std::string& name,
                                                                     const std::string& description,
                                                                     const std::string& instructions);

}  // namespace norvelta::skills
