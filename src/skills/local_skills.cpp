#include "skills/local_skills.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/error.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "skills/front_matter.h"
#include "skills/install.h"
#include "skills/package.h"
#include "skills/roots.h"
#include "skills/yaml_writer.h"

namespace norvelta::skills {

namespace local_skills {

namespace {

constexpr std::string_view file_changed = "Skill file changed since the last local scan; refresh and try again";
const std::string size_rule = "SKILL.md must contain 1 to " + std::to_string(editor_limit) + " bytes";

LocalSkillMutation mutation_for(const fs::path& home, const fs::path& path) {
  return LocalSkillMutation{base::path_text(path), display_home_path(home, path)};
}

}  // namespace

Result<InstallerLock::Guard> take_operation_lock(const InstallerLockHandle& lock) {
  constexpr std::string_view unavailable = "local Skill operation lock is unavailable";
  if (!lock) return fail(std::string(unavailable));
  return take_installer_lock(*lock, unavailable);
}

Result<ScannedSkillPath> find_scanned_skill(const fs::path& home, SkillIndexState& index, std::string_view skill_path) {
  auto found = index.find(home, std::string(skill_path));
  if (!found) return fail(found.error());
  ScannedSkillPath scanned;
  // The raw bytes of the path, so a folder whose name is not valid UTF-8 is
  // still reached exactly.
  scanned.path = summary_file(found->summary);
  scanned.display_path = found->summary.display_path;
  scanned.in_configured_root = found->in_configured_root;
  scanned.skill = std::move(*found);
  return scanned;
}

Result<fs::path> mutable_document_path(const fs::path& home, const ScannedSkillPath& scanned) {
  if (auto valid = scanned.skill.revalidate(); !valid) return fail(valid.error());
  if (!scanned.in_configured_root) return fail("Skills found outside a configured Agent directory are read-only");

  auto linked = path_contains_symlink(home, scanned.path);
  if (!linked) return fail(base::os_error_with("failed to validate Skill path: ", linked.error()));
  if (*linked) return fail("Symlinked Skills are read-only in norvelta");

  struct stat st {};
  if (::lstat(scanned.path.c_str(), &st) != 0) return fail(base::os_error_with("failed to inspect SKILL.md: ", errno));
  if (!S_ISREG(st.st_mode)) return fail("SKILL.md must be a real file");

  auto canonical = base::resolve_path(scanned.path);
  if (!canonical) return fail(base::os_error_with("failed to resolve SKILL.md: ", canonical.error()));

  for (const auto& root : mutable_roots(home)) {
    auto canonical_root = base::resolve_path(root);
    if (!canonical_root) continue;
    auto below = base::components_below(*canonical_root, *canonical);
    // At least the skill's folder and SKILL.md itself: a SKILL.md lying
    // directly in a root would make the whole root one skill.
    if (below && below->size() >= 2 && below->back() == skill_file_name) return *canonical;
  }
  return fail("Skill is not inside a writable Agent directory");
}

Result<LocalSkillDocument> read(const fs::path& home, SkillIndexState& index, std::string_view skill_path) {
  auto scanned = find_scanned_skill(home, index, skill_path);
  if (!scanned) return fail(scanned.error());

  // Opened non-blocking: a SKILL.md swapped for a FIFO or a device since the
  // lookup must not hang the job. The indexed file was a regular file, so
  // anything else at the path is a swapped file.
  auto file = base::open_regular(scanned->path);
  if (!file) {
    if (file.error().kind() == ErrorKind::not_regular_file) return fail(std::string(file_changed));
    return fail("failed to open SKILL.md: " + file.error());
  }
  if (static_cast<std::uint64_t>(file->st.st_dev) != scanned->skill.dev ||
      static_cast<std::uint64_t>(file->st.st_ino) != scanned->skill.ino) {
    return fail(std::string(file_changed));
  }
  const std::string over_limit = "SKILL.md exceeds the " + std::to_string(editor_limit) + " byte editor limit";
  if (static_cast<std::uint64_t>(file->st.st_size) > editor_limit) return fail(over_limit);

  auto content = base::read_up_to(file->fd.get(), editor_limit);
  if (!content) return fail("failed to read SKILL.md: " + content.error());
  // The file may have grown since fstat; the limit holds for what is read.
  if (content->size() > editor_limit) return fail(over_limit);
  if (!base::is_valid_utf8(*content)) return fail("failed to read SKILL.md: " + std::string(not_utf8_message));

  LocalSkillDocument document;
  document.path = base::path_text(scanned->path);
  document.display_path = scanned->display_path;
  document.content = std::move(*content);
  document.editable = mutable_document_path(home, *scanned).has_value();
  return document;
}

Result<LocalSkillMutation> update(const fs::path& home, SkillIndexState& index, const InstallerLockHandle& lock,
                                  std::string_view skill_path, std::string_view content) {
  if (content.empty() || content.size() > editor_limit) return fail(size_rule);

  auto scanned = find_scanned_skill(home, index, skill_path);
  if (!scanned) return fail(scanned.error());
  auto canonical = mutable_document_path(home, *scanned);
  if (!canonical) return fail(canonical.error());

  std::string folder_name = canonical->parent_path().filename().native();
  if (!base::is_valid_utf8(folder_name)) return fail("Skill directory name is not valid UTF-8");

  // Command arguments arrive as JSON strings and are always UTF-8; the text
  // rules below need that, so anything else is refused rather than misread.
  if (!base::is_valid_utf8(content)) return fail("SKILL.md must be valid UTF-8");
  auto block = frontmatter(content);
  if (!block) return fail(block.error());
  if (!*block) return fail("SKILL.md must start with YAML frontmatter");
  auto metadata = read_skill_metadata(**block);
  if (!metadata) return fail("SKILL.md frontmatter is invalid: " + metadata.error());

  if (!valid_portable_name(folder_name)) return fail("Skill directory must use portable lowercase kebab-case");
  if (!valid_display_name(metadata->name.value_or(""))) {
    return fail("Skill name must contain 1 to 128 display characters");
  }
  std::string description = base::trim_white_space(metadata->description.value_or(""));
  std::size_t characters = base::scalar_count(description);
  if (characters < 1 || characters > 1024) return fail("Skill description must contain 1 to 1024 characters");

  auto guard = take_operation_lock(lock);
  if (!guard) return fail(guard.error());
  // The folder may have changed while the checks ran (or another save may
  // have replaced the file: its new inode fails the revalidation, so a
  // concurrent edit is refused instead of being overwritten unseen).
  auto target = mutable_document_path(home, *scanned);
  if (!target) return fail(target.error());
  if (auto replaced = atomic_replace(*target, content); !replaced) return fail(replaced.error());
  return mutation_for(home, *target);
}

Status atomic_replace(const fs::path& path, std::string_view bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(base::os_error_with("failed to inspect SKILL.md permissions: ", errno));

  // The new content is in place once renamed; flushing the folder makes the
  // rename itself survive a power loss. Its failure cannot undo the
  // replacement, so it is not reported as a failed save.
  base::DurableOptions options;
  options.exact_mode = st.st_mode & 07777;
  auto outcome = base::replace_file_durably(base::real_fs(), path, bytes, options);
  switch (outcome.error.step) {
    case base::DurableStep::none: return {};
    case base::DurableStep::create:
      return fail(base::os_error_with("failed to create SKILL.md staging file: ", outcome.error.code));
    case base::DurableStep::write:
      return fail("failed to write SKILL.md staging file: " + base::os_error_text(outcome.error.code) + " at path " +
                  base::path_text(outcome.temp));
    case base::DurableStep::sync:
      return fail(base::os_error_with("failed to write SKILL.md staging file: ", outcome.error.code));
    case base::DurableStep::mode:
      return fail(base::os_error_with("failed to preserve SKILL.md permissions: ", outcome.error.code));
    case base::DurableStep::rename: break;
  }
  return fail(base::os_error_with("failed to replace SKILL.md: ", outcome.error.code));
}

Result<LocalSkillMutation> create(const fs::path& home, const InstallerLockHandle& lock, InstallTarget target,
                                  std::string_view name_in, std::string_view description_in,
                                  std::string_view instructions_in) {
  // Arguments come from JSON and are UTF-8; lossy_utf8 only guards the
  // trimming below against anything else.
  std::string name = base::trim_white_space(base::lossy_utf8(name_in));
  std::string description = base::trim_white_space(base::lossy_utf8(description_in));
  std::string instructions = base::trim_white_space(base::lossy_utf8(instructions_in));

  if (!valid_portable_name(name) || windows_reserved_name(name)) return fail("Skill name is not portable");
  std::size_t characters = base::scalar_count(description);
  if (characters < 1 || characters > 1024) return fail("Skill description must contain 1 to 1024 characters");
  if (instructions.empty()) return fail("Skill instructions cannot be empty");

  auto yaml = write_skill_metadata(NewSkillMetadata{name, description});
  if (!yaml) return fail("failed to encode Skill metadata: " + yaml.error());
  std::string document = "---\n" + *yaml + "---\n\n" + instructions + "\n";
  if (document.size() > editor_limit) return fail(size_rule);

  auto root = install_target_root(home, target);
  if (!root) return fail(root.error());

  auto guard = take_operation_lock(lock);
  if (!guard) return fail(guard.error());

  if (auto ensured = ensure_real_directory(root->parent_path(), "Skill configuration directory"); !ensured) {
    return fail(ensured.error());
  }
  if (auto ensured = ensure_real_directory(*root, "Skill root"); !ensured) return fail(ensured.error());

  fs::path folder = *root / name;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) {
    return fail("A local Skill named " + name + " already exists in this target");
  }

  fs::path staging;
  for (int attempt = 0;; ++attempt) {
    staging = *root / (".norvelta-create-" + base::random_suffix());
    if (::mkdir(staging.c_str(), 0777) == 0) break;
    if (errno != EEXIST || attempt >= 100) {
      return fail(base::os_error_with("failed to create Skill staging directory: ", errno));
    }
  }
  auto abandon = [&](std::string message) -> Result<LocalSkillMutation> {
    (void)base::remove_tree(staging);
    return fail(std::move(message));
  };

  base::Fs& fsys = base::real_fs();
  fs::path staged_file = staging / skill_file_name;
  {
    base::UniqueFd fd;
    if (int err = fsys.create_new(AT_FDCWD, staged_file.c_str(), 0666, fd)) {
      return abandon(base::os_error_with("failed to create SKILL.md: ", err));
    }
    if (int err = fsys.write_all(fd.get(), document)) {
      return abandon(base::os_error_with("failed to write SKILL.md: ", err));
    }
    if (int err = fsys.sync(fd.get())) return abandon(base::os_error_with("failed to write SKILL.md: ", err));
  }
  // The staging folder's entry for SKILL.md must be durable before the
  // folder appears under its real name.
  (void)base::sync_folder(fsys, staging);

  // Never replaces: a folder that appeared under the name since the check
  // above (another program writing the root) keeps its content.
  if (int err = fsys.rename_noreplace(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str()); err != 0) {
    return abandon(base::os_error_with("failed to activate the new Skill: ", err));
  }
  (void)base::sync_folder(fsys, *root);
  return mutation_for(home, folder / skill_file_name);
}

}  // namespace local_skills

Result<LocalSkillDocument> read_local_skill_blocking(SkillIndexState index, const fs::path& home,
                                                     const std::string& skill_path) {
  return local_skills::read(home, index, skill_path);
}

Result<LocalSkillMutation> update_local_skill_blocking(SkillIndexState index, const fs::path& home,
                                                       const InstallerLockHandle& lock, const std::string& skill_path,
                                                       const std::string& content) {
  auto result = local_skills::update(home, index, lock, skill_path, content);
  if (result) index.invalidate();
  return result;
}

Result<LocalSkillMutation> create_local_skill_blocking(const SkillIndexState& index, const fs::path& home,
                                                       const InstallerLockHandle& lock, InstallTarget target,
                                                       const std::string& name, const std::string& description,
                                                       const std::string& instructions) {
  auto result = local_skills::create(home, lock, target, name, description, instructions);
  if (result) index.invalidate();
  return result;
}

}  // namespace norvelta::skills
