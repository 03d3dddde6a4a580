#pragma once
// The commands answered by this program alone: the wrappers of the local
// skill library and agent integration, which each run one job on the
// blocking pool, and the synchronous commands whose body lives in the shell
// (`open_agent_install_page`, `desktop_update_status`).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agents.h"
#include "app/router.h"
#include "base/result.h"
#include "skills/install_target.h"
#include "skills/installer_lock.h"
#include "skills/skill_index.h"

namespace norvelta::app {

namespace fs = std::filesystem;

using InstallerLock = std::shared_ptr<skills::InstallerLock>;
using JobResult = Result<nlohmann::ordered_json>;

// The jobs of the wrappers, each returning its record already written
// as JSON (null for jobs without a value). Production uses the bodies of the
// skill library and the agent integration; tests substitute their own to see
// exactly what a wrapper hands over and how it reports a job that dies. An
// empty job makes its command answer "command <name> is not available in
// this build".
struct LocalJobs {
  std::function<JobResult(skills::SkillIndexState index, fs::path home, bool force)> scan_skills;
  std::function<JobResult()> detect_agents;
  std::function<JobResult(skills::SkillIndexState index, fs::path home, std::string skill_path,
                          skills::InstallTarget target)>
      plan_skill_open_with_agent;
  std::function<JobResult(skills::SkillIndexState index, fs::path home, InstallerLock lock, agents::AgentId agent,
                          std::string skill_path, bool install, bool overwrite)>
      open_skill_with_agent;
  std::function<JobResult(skills::SkillIndexState index, fs::path home, InstallerLock lock,
                          skills::InstallTarget target, std::string name, std::string description,
                          std::string instructions)>
      create_local_skill;
  std::function<JobResult(skills::SkillIndexState index, fs::path home, std::string skill_path)> read_local_skill;
  std::function<JobResult(skills::SkillIndexState index, fs::path home, InstallerLock lock, std::string skill_path,
                          std::string content)>
      update_local_skill;
  std::function<JobResult(skills::SkillIndexState index, fs::path home, InstallerLock lock, std::string skill_path)>
      trash_local_skill;
  std::function<JobResult(skills::SkillIndexState index, fs::path home, InstallerLock lock,
                          std::vector<std::string> skill_paths)>
      trash_local_skills;
  std::function<JobResult(skills::SkillIndexState index, fs::path home, std::string folder_path)> open_local_folder;
};

// The bodies of this build.
LocalJobs production_local_jobs();

// The commands of this module, ready for the command table.
std::vector<CommandSpec> local_command_specs(LocalJobs jobs = production_local_jobs());

}  // namespace norvelta::app
