#pragma once
// The bodies of the commands that open a local skill with an agent.
// Each runs as one job on the blocking pool; the command wrappers decode the
// arguments, resolve the home folder and hand over the shared state.
//
// An agent without an install target (WorkBuddy) opens a skill where it is;
// an agent with one (Codex and Cursor: "agents", Claude Code: "claude") opens
// only a copy that lies in its own skill folder.
#include <filesystem>
#include <memory>
#include <string_view>

#include "agents/agents.h"
#include "base/result.h"
#include "skills/installer_lock.h"
#include "skills/plan.h"
#include "skills/skill_index.h"

namespace norvelta::agents {

inline constexpr std::string_view kNoLocalInstallation = "Selected Agent does not support local Skill installation";
inline constexpr std::string_view kInstallFirst = "Skill must be installed in the selected Agent directory first";

// The skill folder of an agent, or "Selected Agent does not support local
// Skill installation". The wrapper of plan_skill_open_with_agent checks this
// before it starts a job.
[[nodiscard]] Result<skills::InstallTarget> agent_install_target(AgentId agent);

// Whether the skill must first be copied into the agent's folder.
[[nodiscard]] Result<skills::LocalSkillInstallPlan> plan_skill_open_with_agent_blocking(
    const std::filesystem::path& home, std::string_view skill_path, skills::SkillIndexState& index,
    skills::InstallTarget target);

// Copies the skill into the agent's folder when `install` is set (replacing
// a different skill there only with `overwrite`), then opens it. A copy that
// was made stays, and the index snapshot stays dropped, even when the agent
// then fails to open.
[[nodiscard]] Status open_skill_with_agent_blocking(const std::filesystem::path& home, std::string_view skill_path,
                                                    skills::SkillIndexState& index,
                                                    const std::shared_ptr<skills::InstallerLock>& installer_lock,
                                                    bool install, bool overwrite, AgentId agent,
                                                    const AgentSystem& system);
[[nodiscard]] Status open_skill_with_agent_blocking(const std::filesystem::path& home, std::string_view skill_path,
                                                    skills::SkillIndexState& index,
                                                    const std::shared_ptr<skills::InstallerLock>& installer_lock,
                                                    bool install, bool overwrite, AgentId agent);

}  // namespace norvelta::agents
