#pragma once
// A local skill leaving its folder: the plan that tells whether an agent can
// open a skill where it is, needs a copy in its own skill folder, or would
// replace a different skill of the same name there; the copy itself; and the
// upload body that the sync and team publishing send to the cloud service.
//
// The plan and the upload body only read; the copy writes under the
// installer lock. All three run on blocking threads or command tasks and
// read the index through SkillIndexState, which copies what it returns.
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/result.h"
#include "skills/front_matter.h"
#include "skills/install_target.h"
#include "skills/installer_lock.h"
#include "skills/package.h"
#include "skills/skill_index.h"

namespace norvelta::skills {

// JSON strings in declaration order: "ready" (the agent can open the skill
// at the plan's skillPath), "install" (no skill of that name in the agent's
// folder yet), "replace" (a different skill of that name is there).
enum class LocalSkillInstallAction { ready, install, replace };
std::string_view local_skill_install_action_name(LocalSkillInstallAction action);
inline constexpr std::array<LocalSkillInstallAction, 3> kLocalSkillInstallActions = {LocalSkillInstallAction::ready,
                                                                                     LocalSkillInstallAction::install,
                                                                                     LocalSkillInstallAction::replace};
inline auto json_enum(base::json::Tag<LocalSkillInstallAction>) {
  return base::json::enum_names(kLocalSkillInstallActions, local_skill_install_action_name);
}

// `name` is the skill key (the folder name), never the front-matter name.
struct LocalSkillInstallPlan {
  LocalSkillInstallAction action = LocalSkillInstallAction::ready;
  std::string name;
  std::string skill_path;    // SKILL.md the agent is to open, as text
  std::string display_path;  // its home-relative display form
  // The same SKILL.md as raw bytes (not written to JSON), so that a folder
  // whose name is not valid UTF-8 is still opened where it really is.
  std::filesystem::path skill_file;
  bool operator==(const LocalSkillInstallPlan&) const = default;
};
constexpr auto json_fields(base::json::Tag<LocalSkillInstallPlan>) {
  using base::json::field;
  return base::json::fields(field("action", &LocalSkillInstallPlan::action),
                            field("name", &LocalSkillInstallPlan::name),
                            field("skillPath", &LocalSkillInstallPlan::skill_path),
                            field("displayPath", &LocalSkillInstallPlan::display_path));
}

// The result of the market, catalog and team installs. JSON keys in this
// order: name, version, displayPath.
struct InstallResult {
  std::string name;
  std::string version;
  std::string display_path;
  bool operator==(const InstallResult&) const = default;
};
constexpr auto json_fields(base::json::Tag<InstallResult>) {
  using base::json::field;
  return base::json::fields(field("name", &InstallResult::name), field("version", &InstallResult::version),
                            field("displayPath", &InstallResult::display_path));
}

// The request body of a sync upload and of team publishing. JSON keys in
// this order: name, description, installTarget, files, sha256.
struct UploadSkill {
  std::string name;  // the skill key
  std::string description;
  InstallTarget install_target = InstallTarget::agents;
  std::vector<PackageFile> files;  // package order, contents in Base64
  std::string sha256;              // the package digest
};
constexpr auto json_fields(base::json::Tag<UploadSkill>) {
  using base::json::field;
  return base::json::fields(field("name", &UploadSkill::name), field("description", &UploadSkill::description),
                            field("installTarget", &UploadSkill::install_target), field("files", &UploadSkill::files),
                            field("sha256", &UploadSkill::sha256));
}
using base::json::to_json;

// The skill key and its upload body.
struct LocalSkillUpload {
  std::string skill_key;
  UploadSkill body;
};

// Whether the skill at `skill_path` (a SKILL.md path of the last scan) can be
// opened from the skill folder of `target` as it is, must be copied there,
// or would replace a different skill there. Writes nothing, takes no lock.
[[nodiscard]] Result<LocalSkillInstallPlan> plan_local_skill_install(const std::filesystem::path& home,
                                                                     SkillIndexState& index,
                                                                     std::string_view skill_path, InstallTarget target);

// Copies the skill into the skill folder of `target` under the installer
// lock, planning again under the lock; a "replace" needs `overwrite`.
// Answers the plan of the copy now in place (always "ready"; nothing is
// written when the plan already was). The caller drops the index snapshot
// after a success.
[[nodiscard]] Result<LocalSkillInstallPlan> install_local_skill(const std::filesystem::path& home,
                                                                SkillIndexState& index,
                                                                const std::shared_ptr<InstallerLock>& installer_lock,
                                                                std::string_view skill_path, InstallTarget target,
                                                                bool overwrite);

// Where a local skill is uploaded from: the target whose skill folder holds
// the scanned SKILL.md ("agents" for a skill found elsewhere). Fails with
// "{variable} must be an absolute path" when a relative configuration
// variable has to be consulted.
[[nodiscard]] Result<InstallTarget> upload_install_target(const std::filesystem::path& home,
                                                          const std::filesystem::path& skill_md);

// The upload body of a portable skill, read from its folder as it is now.
[[nodiscard]] Result<LocalSkillUpload> local_skill_upload_from_summary(const std::filesystem::path& home,
                                                                       const SkillSummary& summary);

}  // namespace norvelta::skills
