#include "app/local_commands.h"

#include <exception>
#include <memory>
#include <utility>

#include "agents/commands.h"
#include "base/paths.h"
#include "base/runtime.h"
#include "desktop_update/desktop_update_state.h"
#include "desktop_update/update_status.h"
#include "platform/opener.h"
#include "server/server_state.h"
#include "skills/local_skills.h"
#include "skills/plan.h"
#include "skills/scanner.h"
#include "skills/trash.h"

namespace norvelta::app {

namespace {

using nlohmann::ordered_json;

// The home folder as the local commands need it: HOME when set and not
// empty, else the user database; "unknown path" when neither gives one.
Result<fs::path> resolve_home(const AppServices& app) {
  std::optional<fs::path> home = app.home_folder ? app.home_folder() : base::home_folder();
  if (!home || home->empty()) return fail("unknown path");
  return *home;
}

// A started job's claim on the answer. When the blocking pool drops the job
// without running it (the runtime is shutting down), the destructor still
// answers, with the member's prefix and the cancellation text.
struct PendingJob {
  Reply reply;
  std::string prefix;
  PendingJob(Reply r, std::string p) : reply(std::move(r)), prefix(std::move(p)) {}
  ~PendingJob() {
    if (reply) reply.error(prefix + base::kCancelledJobText);
  }
};

// Runs `job` on the blocking pool and answers from there: the job's record or
// its error text unchanged, or the prefix and the description of the failure
// when the job dies. The task that called this returns at once, so no worker
// thread of the runtime waits for the disk or a child process.
template <class Job>
void start_job(const CommandContext& c, Reply& reply, std::string_view prefix, Job job) {
  auto pending = std::make_unique<PendingJob>(std::move(reply), std::string(prefix));
  c.app.runtime->post_blocking([pending = std::move(pending), job = std::move(job)]() mutable {
    JobResult outcome;
    try {
      outcome = job();
    } catch (...) {
      pending->reply.error(pending->prefix + base::describe_failed_job(std::current_exception()));
      return;
    }
    pending->reply.result(outcome);
  });
}

template <class T>
JobResult to_json_result(Result<T> outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  return ordered_json(*outcome);
}

JobResult to_json_result(Status outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  return ordered_json(nullptr);
}

Result<agents::AgentId> decode_agent(const CommandContext& c) {
  auto raw = c.args.required("agent");
  if (!raw) return fail(raw.error());
  auto agent = agents::read_agent_id(**raw);
  if (!agent) return fail(c.args.error("agent", agent.error()));
  return *agent;
}

Result<skills::InstallTarget> decode_target(const CommandContext& c) {
  auto raw = c.args.required("target");
  if (!raw) return fail(raw.error());
  auto target = skills::read_install_target(**raw);
  if (!target) return fail(c.args.error("target", target.error()));
  return *target;
}

Result<InstallerLock> decode_installer_lock(const CommandContext& c) {
  auto state = c.state<server::ServerState>("ServerState");
  if (!state) return fail(state.error());
  return (*state)->installer_lock;
}

Result<skills::SkillIndexState> decode_index(const CommandContext& c) {
  auto index = c.state<skills::SkillIndexState>("SkillIndexState");
  if (!index) return fail(index.error());
  return **index;
}

// Shorthand: answer the first decoding failure and leave the body.
#define NV_TRY(var, expr)                         \
  auto var = (expr);                              \
  if (!var) {                                     \
    reply.error(std::move(var.error()));          \
    return;                                       \
  }

CommandSpec wrapper(std::string name, CommandBody body) { return CommandSpec{std::move(name), Runs::task, std::move(body)}; }

}  // namespace

LocalJobs production_local_jobs() {
  LocalJobs jobs;
  jobs.scan_skills = [](skills::SkillIndexState index, fs::path home, bool force) -> JobResult {
    return ordered_json(skills::scan_skills_blocking(index, home, force));
  };
  jobs.detect_agents = []() -> JobResult { return to_json_result(agents::detect()); };
  jobs.plan_skill_open_with_agent = [](skills::SkillIndexState index, fs::path home, std::string skill_path,
                                       skills::InstallTarget target) -> JobResult {
    return to_json_result(agents::plan_skill_open_with_agent_blocking(home, skill_path, index, target));
  };
  jobs.open_skill_with_agent = [](skills::SkillIndexState index, fs::path home, InstallerLock lock,
                                  agents::AgentId agent, std::string skill_path, bool install,
                                  bool overwrite) -> JobResult {
    return to_json_result(
        agents::open_skill_with_agent_blocking(home, skill_path, index, lock, install, overwrite, agent));
  };
  jobs.create_local_skill = [](skills::SkillIndexState index, fs::path home, InstallerLock lock,
                               skills::InstallTarget target, std::string name, std::string description,
                               std::string instructions) -> JobResult {
    return to_json_result(skills::create_local_skill_blocking(std::move(index), std::move(home), std::move(lock),
                                                              target, std::move(name), std::move(description),
                                                              std::move(instructions)));
  };
  jobs.read_local_skill = [](skills::SkillIndexState index, fs::path home, std::string skill_path) -> JobResult {
    return to_json_result(skills::read_local_skill_blocking(std::move(index), std::move(home), std::move(skill_path)));
  };
  jobs.update_local_skill = [](skills::SkillIndexState index, fs::path home, InstallerLock lock,
                               std::string skill_path, std::string content) -> JobResult {
    return to_json_result(skills::update_local_skill_blocking(std::move(index), std::move(home), std::move(lock),
                                                              std::move(skill_path), std::move(content)));
  };
  jobs.trash_local_skill = [](skills::SkillIndexState index, fs::path home, InstallerLock lock,
                              std::string skill_path) -> JobResult {
    return to_json_result(
        skills::trash_local_skill_blocking(std::move(index), std::move(home), std::move(lock), std::move(skill_path)));
  };
  jobs.trash_local_skills = [](skills::SkillIndexState index, fs::path home, InstallerLock lock,
                               std::vector<std::string> skill_paths) -> JobResult {
    return to_json_result(skills::trash_local_skills_blocking(std::move(index), std::move(home), std::move(lock),
                                                              std::move(skill_paths)));
  };
  jobs.open_local_folder = [](skills::SkillIndexState index, fs::path home, std::string folder_path) -> JobResult {
    return to_json_result(
        skills::open_local_folder_blocking(std::move(index), std::move(home), std::move(folder_path)));
  };
  return jobs;
}

std::vector<CommandSpec> local_command_specs(LocalJobs given) {
  auto jobs = std::make_shared<const LocalJobs>(std::move(given));
  std::vector<CommandSpec> t;

  t.push_back(wrapper("scan_skills", [jobs](const CommandContext& c, Reply& reply) {
    NV_TRY(index, decode_index(c));
    NV_TRY(force, c.args.boolean("force"));
    if (!jobs->scan_skills) return reply.error(not_available_text(c.command));
    NV_TRY(home, resolve_home(c.app));
    start_job(c, reply, "Skill scanner stopped unexpectedly: ",
              [jobs, index = std::move(*index), home = std::move(*home), force = *force]() mutable {
                return jobs->scan_skills(std::move(index), std::move(home), force);
              });
  }));

  t.push_back(wrapper("detect_agents", [jobs](const CommandContext& c, Reply& reply) {
    // Detection needs no home folder, so it answers even without one.
    if (!jobs->detect_agents) return reply.error(not_available_text(c.command));
    start_job(c, reply, "Agent detection stopped unexpectedly: ", [jobs]() { return jobs->detect_agents(); });
  }));

  t.push_back(wrapper("plan_skill_open_with_agent", [jobs](const CommandContext& c, Reply& reply) {
    NV_TRY(index, decode_index(c));
    NV_TRY(agent, decode_agent(c));
    NV_TRY(skill_path, c.args.text("skillPath"));
    if (!jobs->plan_skill_open_with_agent) return reply.error(not_available_text(c.command));
    NV_TRY(home, resolve_home(c.app));
    // The job receives the agent's install target, not the agent; an agent
    // without one is refused here, before any job touches the disk.
    NV_TRY(target, agents::agent_install_target(*agent));
    start_job(c, reply, "Agent install planner stopped unexpectedly: ",
              [jobs, index = std::move(*index), home = std::move(*home), skill_path = std::move(*skill_path),
               target = *target]() mutable {
                return jobs->plan_skill_open_with_agent(std::move(index), std::move(home), std::move(skill_path),
                                                        target);
              });
  }));

  t.push_back(wrapper("open_skill_with_agent", [jobs](const CommandContext& c, Reply& reply) {
    NV_TRY(lock, decode_installer_lock(c));
    NV_TRY(index, decode_index(c));
    NV_TRY(agent, decode_agent(c));
    NV_TRY(skill_path, c.args.text("skillPath"));
    NV_TRY(install, c.args.boolean("install"));
    NV_TRY(overwrite, c.args.boolean("overwrite"));
    if (!jobs->open_skill_with_agent) return reply.error(not_available_text(c.command));
    NV_TRY(home, resolve_home(c.app));
    start_job(c, reply, "Agent launcher stopped unexpectedly: ",
              [jobs, index = std::move(*index), home = std::move(*home), lock = std::move(*lock), agent = *agent,
               skill_path = std::move(*skill_path), install = *install, overwrite = *overwrite]() mutable {
                return jobs->open_skill_with_agent(std::move(index), std::move(home), std::move(lock), agent,
                                                   std::move(skill_path), install, overwrite);
              });
  }));

  t.push_back(CommandSpec{"open_agent_install_page", Runs::sync, [](const CommandContext& c, Reply& reply) {
                            NV_TRY(agent, decode_agent(c));
                            NV_TRY(url, agents::install_url(*agent));
                            platform::Opener& opener = c.app.opener ? *c.app.opener : platform::system_opener();
                            // The browser is started, not waited for.
                            if (Status opened = opener.open(*url); !opened) {
                              return reply.error("failed to open Agent installation page: " + opened.error());
                            }
                            reply.null();
                          }});

  t.push_back(wrapper("create_local_skill", [jobs](const CommandContext& c, Reply& reply) {
    NV_TRY(lock, decode_installer_lock(c));
    NV_TRY(index, decode_index(c));
    NV_TRY(target, decode_target(c));
    NV_TRY(name, c.args.text("name"));
    NV_TRY(description, c.args.text("description"));
    NV_TRY(instructions, c.args.text("instructions"));
    if (!jobs->create_local_skill) return reply.error(not_available_text(c.command));
    NV_TRY(home, resolve_home(c.app));
    start_job(c, reply, "local Skill creator stopped unexpectedly: ",
              [jobs, index = std::move(*index), home = std::move(*home), lock = std::move(*lock), target = *target,
               name = std::move(*name), description = std::move(*description),
               instructions = std::move(*instructions)]() mutable {
                return jobs->create_local_skill(std::move(index), std::move(home), std::move(lock), target,
                                                std::move(name), std::move(description), std::move(instructions));
              });
  }));

  t.push_back(wrapper("read_local_skill", [jobs](const CommandContext& c, Reply& reply) {
    NV_TRY(index, decode_index(c));
    NV_TRY(skill_path, c.args.text("skillPath"));
    if (!jobs->read_local_skill) return reply.error(not_available_text(c.command));
    NV_TRY(home, resolve_home(c.app));
    start_job(c, reply, "local Skill reader stopped unexpectedly: ",
              [jobs, index = std::move(*index), home = std::move(*home),
               skill_path = std::move(*skill_path)]() mutable {
                return jobs->read_local_skill(std::move(index), std::move(home), std::move(skill_path));
              });
  }));

  t.push_back(wrapper("update_local_skill", [jobs](const CommandContext& c, Reply& reply) {
    NV_TRY(lock, decode_installer_lock(c));
    NV_TRY(index, decode_index(c));
    NV_TRY(skill_path, c.args.text("skillPath"));
    NV_TRY(content, c.args.text("content"));
    if (!jobs->update_local_skill) return reply.error(not_available_text(c.command));
    NV_TRY(home, resolve_home(c.app));
    start_job(c, reply, "local Skill editor stopped unexpectedly: ",
              [jobs, index = std::move(*index), home = std::move(*home), lock = std::move(*lock),
               skill_path = std::move(*skill_path), content = std::move(*content)]() mutable {
                return jobs->update_local_skill(std::move(index), std::move(home), std::move(lock),
                                                std::move(skill_path), std::move(content));
              });
  }));

  t.push_back(wrapper("trash_local_skill", [jobs](const CommandContext& c, Reply& reply) {
    NV_TRY(lock, decode_installer_lock(c));
    NV_TRY(index, decode_index(c));
    NV_TRY(skill_path, c.args.text("skillPath"));
    if (!jobs->trash_local_skill) return reply.error(not_available_text(c.command));
    NV_TRY(home, resolve_home(c.app));
    start_job(c, reply, "local Skill trash operation stopped unexpectedly: ",
              [jobs, index = std::move(*index), home = std::move(*home), lock = std::move(*lock),
               skill_path = std::move(*skill_path)]() mutable {
                return jobs->trash_local_skill(std::move(index), std::move(home), std::move(lock),
                                               std::move(skill_path));
              });
  }));

  t.push_back(wrapper("trash_local_skills", [jobs](const CommandContext& c, Reply& reply) {
    NV_TRY(lock, decode_installer_lock(c));
    NV_TRY(index, decode_index(c));
    NV_TRY(skill_paths, c.args.text_list("skillPaths"));
    if (!jobs->trash_local_skills) return reply.error(not_available_text(c.command));
    NV_TRY(home, resolve_home(c.app));
    start_job(c, reply, "local Skill trash operation stopped unexpectedly: ",
              [jobs, index = std::move(*index), home = std::move(*home), lock = std::move(*lock),
               skill_paths = std::move(*skill_paths)]() mutable {
                return jobs->trash_local_skills(std::move(index), std::move(home), std::move(lock),
                                                std::move(skill_paths));
              });
  }));

  t.push_back(wrapper("open_local_folder", [jobs](const CommandContext& c, Reply& reply) {
    NV_TRY(index, decode_index(c));
    NV_TRY(folder_path, c.args.text("folderPath"));
    if (!jobs->open_local_folder) return reply.error(not_available_text(c.command));
    NV_TRY(home, resolve_home(c.app));
    start_job(c, reply, "local Skill folder opener stopped unexpectedly: ",
              [jobs, index = std::move(*index), home = std::move(*home),
               folder_path = std::move(*folder_path)]() mutable {
                return jobs->open_local_folder(std::move(index), std::move(home), std::move(folder_path));
              });
  }));

  t.push_back(CommandSpec{"desktop_update_status", Runs::sync, [](const CommandContext& c, Reply& reply) {
                            auto state = c.state<desktop_update::DesktopUpdateState>("DesktopUpdateState");
                            if (!state) return reply.error(state.error());
                            auto status = (*state)->status();
                            if (!status) return reply.error(status.error());
                            reply.value(ordered_json(*status));
                          }});
  return t;
}

#undef NV_TRY

}  // namespace norvelta::app
