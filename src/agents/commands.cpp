#include "agents/commands.h"

#include "agents/launcher.h"

namespace norvelta::agents {

namespace fs = std::filesystem;

Result<skills::InstallTarget> agent_install_target(AgentId agent) {
  const AgentAdapter& adapter = adapter_for(agent);
  if (!adapter.install_target) return fail(std::string(kNoLocalInstallation));
  return *adapter.install_target;
}

Result<skills::LocalSkillInstallPlan> plan_skill_open_with_agent_blocking(const fs::path& home,
                                                                          std::string_view skill_path,
                                                                          skills::SkillIndexState& index,
                                                                          skills::InstallTarget target) {
  return skills::plan_local_skill_install(home, index, skill_path, target);
}

Status open_skill_with_agent_blocking(const fs::path& home, std::string_view skill_path, skills::SkillIndexState& index,
                                      const std::shared_ptr<skills::InstallerLock>& installer_lock, bool install,
                                      bool overwrite, AgentId agent, const AgentSystem& system) {
  const AgentAdapter& adapter = adapter_for(agent);

  if (!adapter.install_target) {
    if (install || overwrite) return fail(std::string(kNoLocalInstallation));
    auto found = index.find(home, skill_path);
    if (!found) return fail(found.error());
    const auto& summary = found->summary;
    return open_skill(agent, summary.skill_key, skills::summary_file(summary), system);
  }

  if (install) {
    auto installed =
        skills::install_local_skill(home, index, installer_lock, skill_path, *adapter.install_target, overwrite);
    if (!installed) return fail(installed.error());
    // The skill folders changed: the next lookup must scan again, whatever
    // becomes of the opening below.
    index.invalidate();
    return open_skill(agent, installed->name, installed->skill_file, system);
  }

  // Without `install`, `overwrite` has nothing to act on.
  auto plan = skills::plan_local_skill_install(home, index, skill_path, *adapter.install_target);
  if (!plan) return fail(plan.error());
  if (plan->action != skills::LocalSkillInstallAction::ready) return fail(std::string(kInstallFirst));
  return open_skill(agent, plan->name, plan->skill_file, system);
}

Status open_skill_with_agent_blocking(const fs::path& home, std::string_view skill_path, skills::SkillIndexState& index,
                                      const std::shared_ptr<skills::InstallerLock>& installer_lock, bool install,
                                      bool overwrite, AgentId agent) {
  return open_skill_with_agent_blocking(home, skill_path, index, installer_lock, install, overwrite, agent,
                                        system_agent_system());
}

}  // namespace norvelta::agents
