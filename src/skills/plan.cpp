#include "skills/plan.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/error.h"
#include "base/paths.h"
#include "skills/install.h"
#include "skills/roots.h"

namespace norvelta::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockUnavailable = "local Skill installer lock is unavailable";

bool lies_under(const fs::path& root, const fs::path& path) { return base::components_below(root, path).has_value(); }

// The in-place test: the scanned path lies under the root as written, or
// both resolve and the resolved path lies under the resolved root.
bool ready_in_place(const fs::path& root, const fs::path& skill_md) {
  if (lies_under(root, skill_md)) return true;
  auto resolved_root = base::canonical_path(root);
  auto resolved_skill = base::canonical_path(skill_md);
  return resolved_root && resolved_skill && lies_under(*resolved_root, *resolved_skill);
}

// Whether `destination` is a link whose target resolves to the folder that
// holds `skill_md`.
bool linked_to_skill(const fs::path& destination, const fs::path& skill_md) {
  struct stat st {};
  if (::lstat(destination.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  auto resolved_destination = base::canonical_path(destination);
  auto resolved_folder = base::canonical_path(skill_md.parent_path());
  return resolved_destination && resolved_folder && *resolved_destination == *resolved_folder;
}

bool portable_key(std::string_view key) { return valid_portable_name(key) && !windows_reserved_name(key); }

LocalSkillInstallPlan make_plan(const fs::path& home, LocalSkillInstallAction action, std::string key,
                                const fs::path& skill_md) {
  LocalSkillInstallPlan plan;
  plan.action = action;
  plan.name = std::move(key);
  plan.skill_path = base::path_text(skill_md);
  plan.display_path = display_home_path(home, skill_md);
  plan.skill_file = skill_md;
  return plan;
}

// The folder that holds the SKILL.md, with every link resolved.
Result<fs::path> resolved_skill_folder(const fs::path& skill_md) {
  fs::path folder = skill_md.parent_path();
  if (folder.empty() || folder == skill_md) return fail("Skill path has no parent directory");
  auto resolved = base::resolve_path(folder);
  if (!resolved) return fail(base::os_error_with("failed to resolve Skill directory: ", resolved.error()));
  return std::move(*resolved);
}

Result<std::vector<DecodedFile>> collect_skill_folder(const fs::path& skill_md) {
  auto folder = resolved_skill_folder(skill_md);
  if (!folder) return fail(folder.error());
  return collect_local_files(*folder);
}

}  // namespace

std::string_view local_skill_install_action_name(LocalSkillInstallAction action) {
  switch (action) {
    case LocalSkillInstallAction::ready: return "ready";
    case LocalSkillInstallAction::install: return "install";
    case LocalSkillInstallAction::replace: return "replace";
  }
  return "ready";
}

Result<LocalSkillInstallPlan> plan_local_skill_install(const fs::path& home, SkillIndexState& index,
                                                       std::string_view skill_path, InstallTarget target) {
  auto found = index.find(home, skill_path);
  if (!found) return fail(found.error());
  const SkillSummary& summary = found->summary;
  fs::path skill_md = summary_file(summary);

  auto root = install_target_root(home, target);
  if (!root) return fail(root.error());

  // The cheap test first: a skill that already lies in the agent's folder
  // is opened where it is, portable or not, and no file is read.
  if (ready_in_place(*root, skill_md)) {
    return make_plan(home, LocalSkillInstallAction::ready, summary.skill_key, skill_md);
  }
  // A link in the agent's folder that leads to this very skill folder (one
  // copy shared between agents) means the skill is already installed there;
  // the agent opens it through its own folder.
  fs::path destination = *root / summary.skill_key;
  if (linked_to_skill(destination, skill_md)) {
    return make_plan(home, LocalSkillInstallAction::ready, summary.skill_key, destination / "SKILL.md");
  }

  if (!portable_key(summary.skill_key)) return fail("Skill name is not portable");
  if (!summary.portable) return fail("Only portable Skills can be installed for another Agent");

  fs::path destination_md = destination / "SKILL.md";
  struct stat st {};
  if (::lstat(destination.c_str(), &st) != 0) {
    int error = errno;
    if (error == ENOENT) return make_plan(home, LocalSkillInstallAction::install, summary.skill_key, destination_md);
    return fail(base::os_error_with("failed to inspect installed Skill target: ", error));
  }
  if (!S_ISDIR(st.st_mode)) return fail("Installed Skill target must be a real directory");

  // Same name in the agent's folder: identical files mean the copy is
  // already there; anything else would be replaced by copying.
  auto source_files = collect_skill_folder(skill_md);
  if (!source_files) return fail(source_files.error());
  std::string source_digest = package_hash(*source_files);
  auto installed_files = collect_local_files(destination);
  if (!installed_files) return fail(installed_files.error());
  auto action = package_hash(*installed_files) == source_digest ? LocalSkillInstallAction::ready
                                                                : LocalSkillInstallAction::replace;
  return make_plan(home, action, summary.skill_key, destination_md);
}

Result<LocalSkillInstallPlan> install_local_skill(const fs::path& home, SkillIndexState& index,
                                                  const std::shared_ptr<InstallerLock>& installer_lock,
                                                  std::string_view skill_path, InstallTarget target, bool overwrite) {
  if (!installer_lock) return fail(std::string(kLockUnavailable));
  // Held until we return: the plan made before the user confirmed may be
  // out of date, so we plan again and act only on what we see under it.
  auto guard = take_installer_lock(*installer_lock, kLockUnavailable);
  if (!guard) return fail(guard.error());

  auto plan = plan_local_skill_install(home, index, skill_path, target);
  if (!plan) return fail(plan.error());
  if (plan->action == LocalSkillInstallAction::ready) return plan;
  bool replace = plan->action == LocalSkillInstallAction::replace;
  if (replace && !overwrite) return fail("A different Skill is already installed in this Agent directory");

  auto found = index.find(home, skill_path);
  if (!found) return fail(found.error());
  auto files = collect_skill_folder(summary_file(found->summary));
  if (!files) return fail(files.error());

  ValidatedPackage package;
  package.name = found->summary.skill_key;
  package.version = "local";
  package.digest = package_hash(*files);
  package.files = std::move(*files);
  package.install_target = target;

  auto root = install_target_root(home, target);
  if (!root) return fail(root.error());
  fs::path configuration = root->parent_path();
  if (configuration.empty() || configuration == *root) return fail("Skill target has no configuration directory");
  if (auto ensured = ensure_real_directory(configuration, "Skill configuration directory"); !ensured) {
    return fail(ensured.error());
  }
  auto installed = install_package_with_overwrite(*root, package, replace);
  if (!installed) return fail(installed.error());
  return make_plan(home, LocalSkillInstallAction::ready, package.name, *installed / "SKILL.md");
}

Result<InstallTarget> upload_install_target(const fs::path& home, const fs::path& skill_md) {
  struct Row {
    std::string_view folder;
    InstallTarget target;
  };
  static constexpr Row rows[] = {
      {".agents", InstallTarget::agents},       {".cursor", InstallTarget::agents},
      {".codex", InstallTarget::agents},        {".claude", InstallTarget::claude},
      {".codebuddy", InstallTarget::codebuddy}, {".workbuddy", InstallTarget::workbuddy},
  };
  for (const Row& row : rows) {
    if (lies_under(home / row.folder / "skills", skill_md)) return row.target;
  }
  // Only now are the configuration variables consulted, so a relative value
  // fails an upload only for a skill that none of the fixed folders holds.
  auto claude = configured_directory(home, ".claude", "CLAUDE_CONFIG_DIR");
  if (!claude) return fail(claude.error());
  if (lies_under(*claude / "skills", skill_md)) return InstallTarget::claude;
  auto codebuddy = configured_directory(home, ".codebuddy", "CODEBUDDY_CONFIG_DIR");
  if (!codebuddy) return fail(codebuddy.error());
  if (lies_under(*codebuddy / "skills", skill_md)) return InstallTarget::codebuddy;
  return InstallTarget::agents;
}

Result<LocalSkillUpload> local_skill_upload_from_summary(const fs::path& home, const SkillSummary& summary) {
  if (!summary.portable) return fail("Only portable Skills can be uploaded");
  if (!portable_key(summary.skill_key)) return fail("Skill name is not portable");
  fs::path skill_md = summary_file(summary);
  auto target = upload_install_target(home, skill_md);
  if (!target) return fail(target.error());
  auto files = collect_skill_folder(skill_md);
  if (!files) return fail(files.error());
  // A package whose paths differ only in letter case could not be installed
  // by any client on a case-insensitive volume; it is refused before upload.
  if (auto unique = check_unique_package_paths(*files); !unique) return fail(unique.error());

  LocalSkillUpload upload;
  upload.skill_key = summary.skill_key;
  upload.body.name = summary.skill_key;
  upload.body.description = summary.description;
  upload.body.install_target = *target;
  upload.body.sha256 = package_hash(*files);
  upload.body.files = encode_package_files(*files);
  return upload;
}

}  // namespace norvelta::skills
