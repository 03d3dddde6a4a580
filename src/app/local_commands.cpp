/*
 * Turns the page's requests about local skills and agents into calls of the skill library and the
 * agent integration. A command that runs a job first collects its state, arguments and home folder
 * in `local_command`; `start_job` then sends the job to the blocking pool, and the answer is given
 * from there. The reply travels with the job in a `PendingJob`, so either the command or the job
 * owns it. The job bodies sit behind `LocalJobs`, one instance of which serves all the job
 * commands. Two further commands answer synchronously and use no `LocalJobs`.
 */
#include "app/local_commands.h"

#include <exception>
#include <memory>
#include <utility>

#include "agents/commands.h"
#include "app/command.h"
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

using base::json::field;
using base::json::fields;
using base::json::Tag;
using nlohmann::ordered_json;

// A started job's claim on the answer. When the blocking pool drops the job
// without running it (the runtime is shutting down), the destructor still
// answers, with the member's prefix and the cancellation text.
struct PendingJob {
  Reply reply;
  std::string prefix;
  PendingJob(Reply r, std::string p) : reply(std::move(r)), prefix(std::move(p)) {}
  ~PendingJob() {
    // A reply still open at this point means that neither outcome of the job answered it.
    if (reply) reply.error(prefix + base::kCancelledJobText);
  }
};

// Runs `job` on the blocking pool and answers from there: the job's record or
// its error text unchanged, or the prefix and the description of the failure
// when the job dies. The task that called this returns at once, so no worker
// thread of the runtime waits for the disk or a child process.
template <class Job>
void start_job(const CommandContext& c, Reply& reply, std::string_view prefix, Job job) {
  // Takes the reply away from the caller, who must not answer through it afterwards. Holding it by
  // unique pointer lets the closure move without moving the `PendingJob`, so its destructor runs
  // once, when the closure is destroyed.
  auto pending = std::make_unique<PendingJob>(std::move(reply), std::string(prefix));
  // The closure owns a unique pointer and so can only be moved. It is mutable because running the
  // job may consume the arguments stored inside it.
  c.app.runtime->post_blocking([pending = std::move(pending), job = std::move(job)]() mutable {
    JobResult outcome;
    try {
      outcome = job();
    } catch (...) {
      // Only an exception gets the prefix. A job that returns an error has its text passed on
      // unchanged below.
      pending->reply.error(pending->prefix + base::describe_failed_job(std::current_exception()));
      return;
    }
    pending->reply.result(outcome);
  });
}

// Joins the typed result of a library call to the JSON that a job must return: an error keeps its
// text, and a value is written as a JSON record.
template <class T>
JobResult to_json_result(Result<T> outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  return ordered_json(*outcome);
}

// Overload for calls that succeed without a value; the page then receives JSON null.
JobResult to_json_result(Status outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  return ordered_json(nullptr);
}

// Hands out a shared pointer to the installer lock, so a queued job keeps the lock object alive.
// No locking happens here; the pointer is passed on to the job body.
Result<InstallerLock> installer_lock_of(const CommandContext& c) {
  NV_TRY(state, c.state<server::ServerState>("ServerState"));
  return state->installer_lock;
}

// ------------------------------------------------------- argument records

struct NoArgs {};
// An empty field list, so the record adds nothing to the arguments of its job.
constexpr auto json_fields(Tag<NoArgs>) { return fields(); }

struct ScanArgs {
  bool force = false;
};
constexpr auto json_fields(Tag<ScanArgs>) { return fields(field("force", &ScanArgs::force)); }

struct AgentArgs {
  agents::AgentId agent{};
};
constexpr auto json_fields(Tag<AgentArgs>) { return fields(field("agent", &AgentArgs::agent)); }

// The one job record that is not passed on as declared: its command swaps the agent for an install
// target and puts the path first.
struct AgentSkillArgs {
  agents::AgentId agent{};
  std::string skill_path;
};
constexpr auto json_fields(Tag<AgentSkillArgs>) {
  return fields(field("agent", &AgentSkillArgs::agent), field("skillPath", &AgentSkillArgs::skill_path));
}

// The member order has to match the last four parameters of `LocalJobs::open_skill_with_agent`.
// `install` and `overwrite` are both bool, so exchanging them would still compile and would
// silently swap their meaning.
struct OpenWithAgentArgs {
  agents::AgentId agent{};
  std::string skill_path;
  bool install = false;
  bool overwrite = false;
};
// The keys are the page's spelling, so `skillPath` fills `skill_path`. Renaming a key here breaks
// the page's calls even though the C++ still compiles.
constexpr auto json_fields(Tag<OpenWithAgentArgs>) {
  return fields(field("agent", &OpenWithAgentArgs::agent), field("skillPath", &OpenWithAgentArgs::skill_path),
                field("install", &OpenWithAgentArgs::install), field("overwrite", &OpenWithAgentArgs::overwrite));
}

// Three strings in a row follow the target, in the order of the job's parameters. The compiler
// would not notice if two of them changed places.
struct CreateArgs {
  skills::InstallTarget target{};
  std::string name;
  std::string description;
  std::string instructions;
};
constexpr auto json_fields(Tag<CreateArgs>) {
  return fields(field("target", &CreateArgs::target), field("name", &CreateArgs::name),
                field("description", &CreateArgs::description), field("instructions", &CreateArgs::instructions));
}

struct SkillPathArgs {
  std::string skill_path;
};
constexpr auto json_fields(Tag<SkillPathArgs>) { return fields(field("skillPath", &SkillPathArgs::skill_path)); }

// Path first, then content, as `update_local_skill` takes them. Both are strings, so a swapped
// order would go unnoticed by the compiler.
struct UpdateArgs {
  std::string skill_path;
  std::string content;
};
constexpr auto json_fields(Tag<UpdateArgs>) {
  return fields(field("skillPath", &UpdateArgs::skill_path), field("content", &UpdateArgs::content));
}

struct SkillPathsArgs {
  std::vector<std::string> skill_paths;
};
constexpr auto json_fields(Tag<SkillPathsArgs>) { return fields(field("skillPaths", &SkillPathsArgs::skill_paths)); }

struct FolderArgs {
  std::string folder_path;
};
constexpr auto json_fields(Tag<FolderArgs>) { return fields(field("folderPath", &FolderArgs::folder_path)); }

// ------------------------------------------------------- the one wrapper

// What a job receives before its own arguments: nothing; the skill index
// and the home folder; or those and the installer lock.
enum class Inputs { none, library, library_and_lock };

// The job's own arguments are the record's members in declared order.
struct AsDeclared {
  // This step cannot fail. It still returns a Result so that `local_command` can treat it like a
  // `prepare` that may refuse the arguments.
  template <class Args>
  auto operator()(Args args) const -> Result<decltype(record_values(std::move(args)))> {
    return record_values(std::move(args));
  }
};

// A command that runs one job of `jobs` on the blocking pool. Checked in
// this order, the first failure answering: the managed state (the installer
// lock, then the skill index), the arguments, whether the build has the job,
// the home folder, then `prepare`, which turns the decoded record into the
// job's own arguments. `prefix` starts the answer of a job that dies.
template <Inputs In, class Args, class Job, class Prepare = AsDeclared>
CommandSpec local_command(std::shared_ptr<const LocalJobs> jobs, std::string name, std::string_view prefix,
                          Job LocalJobs::*job, Prepare prepare = {}) {
  // The closure holds its own copy of the prefix and a share of `jobs`, so the spec stays usable
  // after `local_command_specs` has returned.
  return CommandSpec{std::move(name), Runs::task,
                     [jobs = std::move(jobs), prefix = std::string(prefix), job, prepare](const CommandContext& c,
                                                                                          Reply& reply) {
                       // The checks run in an inner lambda so that an early return from any of
                       // them leads to the single error answer at the end.
                       auto started = [&]() -> Status {
                         InstallerLock lock;
                         if constexpr (In == Inputs::library_and_lock) {
                           NV_TRY(held, installer_lock_of(c));
                           lock = std::move(held);
                         }
                         // Filled only for commands that use the library; the optional lets the
                         // others go without an index.
                         std::optional<skills::SkillIndexState> index;
                         if constexpr (In != Inputs::none) {
                           NV_TRY(managed, index_of(c));
                           index.emplace(std::move(managed));
                         }
                         NV_TRY(args, decode_args<Args>(c.args));
                         // `job` is a pointer to a member, so this tests whether that
                         // std::function of the table is empty. Calling an empty one would throw
                         // on the pool and be reported as a job that died.
                         if (!(jobs.get()->*job)) return fail(not_available_text(c.command));
                         fs::path home;
                         if constexpr (In != Inputs::none) {
                           NV_TRY(found, resolve_home(c.app));
                           home = std::move(found);
                         }
                         // Runs before anything is queued, so a refusal here costs no pool thread.
                         NV_TRY(values, prepare(std::move(args)));
                         // The job takes the index, the home folder and the
                         // lock, then its own arguments.
                         auto inputs = [&]() {
                           // Each branch returns a different tuple type. That compiles because
                           // `In` is a template parameter and the branches not chosen are
                           // discarded.
                           if constexpr (In == Inputs::none) {
                             return std::tuple<>();
                           } else if constexpr (In == Inputs::library) {
                             return std::tuple(std::move(*index), std::move(home));
                           } else {
                             return std::tuple(std::move(*index), std::move(home), std::move(lock));
                           }
                         }();
                         // Joins the two tuples into the job's full argument list. For
                         // `scan_skills` with force true, (index, home) and (true) become (index,
                         // home, true). Capturing `jobs` keeps the std::function alive, since the
                         // job may run after this command has returned.
                         start_job(c, reply, prefix,
                                   [jobs, job, call = std::tuple_cat(std::move(inputs), std::move(values))]() mutable {
                                     // Moves the stored arguments into the call, so the closure
                                     // can be run only once.
                                     return std::apply(jobs.get()->*job, std::move(call));
                                   });
                         // Success here means the job was handed over, not that it finished. The
                         // reply has been moved away by now.
                         return {};
                       }();
                       // Only failures from before `start_job` arrive here, so the reply is still
                       // owned by this command.
                       if (!started) reply.error(std::move(started).error());
                     }};
}

}  // namespace

// Adapts the uniform order of `LocalJobs` (index, home, lock, own arguments) to the order each
// library function takes.
LocalJobs production_local_jobs() {
  LocalJobs jobs;
  // The scan's return value is written as JSON directly, without an error branch. A scan that
  // fails by throwing is reported by `start_job` under the command's prefix.
  jobs.scan_skills = [](const skills::SkillIndexState& index, const fs::path& home, bool force) -> JobResult {
    return ordered_json(skills::scan_skills_blocking(index, home, force));
  };
  jobs.detect_agents = []() -> JobResult { return to_json_result(agents::detect()); };
  jobs.plan_skill_open_with_agent = [](skills::SkillIndexState index, const fs::path& home,
                                       const std::string& skill_path, skills::InstallTarget target) -> JobResult {
    return to_json_result(agents::plan_skill_open_with_agent_blocking(home, skill_path, index, target));
  };
  // The library function takes the home folder and path first and the agent last, so the arguments
  // are reordered here. `install` and `overwrite` keep their relative order.
  jobs.open_skill_with_agent = [](skills::SkillIndexState index, const fs::path& home, const InstallerLock& lock,
                                  agents::AgentId agent, const std::string& skill_path, bool install,
                                  bool overwrite) -> JobResult {
    return to_json_result(
        agents::open_skill_with_agent_blocking(home, skill_path, index, lock, install, overwrite, agent));
  };
  jobs.create_local_skill = [](const skills::SkillIndexState& index, const fs::path& home, const InstallerLock& lock,
                               skills::InstallTarget target, const std::string& name, const std::string& description,
                               const std::string& instructions) -> JobResult {
    return to_json_result(
        skills::create_local_skill_blocking(index, home, lock, target, name, description, instructions));
  };
  jobs.read_local_skill = [](skills::SkillIndexState index, const fs::path& home,
                             const std::string& skill_path) -> JobResult {
    return to_json_result(skills::read_local_skill_blocking(std::move(index), home, skill_path));
  };
  jobs.update_local_skill = [](skills::SkillIndexState index, const fs::path& home, const InstallerLock& lock,
                               const std::string& skill_path, const std::string& content) -> JobResult {
    return to_json_result(skills::update_local_skill_blocking(std::move(index), home, lock, skill_path, content));
  };
  jobs.trash_local_skill = [](skills::SkillIndexState index, const fs::path& home, const InstallerLock& lock,
                              const std::string& skill_path) -> JobResult {
    return to_json_result(skills::trash_local_skill_blocking(std::move(index), home, lock, skill_path));
  };
  jobs.trash_local_skills = [](skills::SkillIndexState index, const fs::path& home, const InstallerLock& lock,
                               const std::vector<std::string>& skill_paths) -> JobResult {
    return to_json_result(skills::trash_local_skills_blocking(std::move(index), home, lock, skill_paths));
  };
  jobs.open_local_folder = [](skills::SkillIndexState index, const fs::path& home,
                              const std::string& folder_path) -> JobResult {
    return to_json_result(skills::open_local_folder_blocking(std::move(index), home, folder_path));
  };
  return jobs;
}

std::vector<CommandSpec> local_command_specs(LocalJobs given) {
  // Every job command shares this one constant copy, and the closures keep it alive between them.
  auto jobs = std::make_shared<const LocalJobs>(std::move(given));
  constexpr Inputs none = Inputs::none;
  constexpr Inputs library = Inputs::library;
  constexpr Inputs locked = Inputs::library_and_lock;
  std::vector<CommandSpec> t;

  t.push_back(local_command<library, ScanArgs>(jobs, "scan_skills",
                                               "Skill scanner stopped unexpectedly: ", &LocalJobs::scan_skills));
  // Detection needs no home folder, so it answers even without one.
  t.push_back(local_command<none, NoArgs>(jobs, "detect_agents",
                                          "Agent detection stopped unexpectedly: ", &LocalJobs::detect_agents));
  // The job receives the agent's install target, not the agent; an agent
  // without one is refused here, before any job touches the disk.
  t.push_back(local_command<library, AgentSkillArgs>(
      jobs, "plan_skill_open_with_agent",
      "Agent install planner stopped unexpectedly: ", &LocalJobs::plan_skill_open_with_agent,
      [](AgentSkillArgs args) -> Result<std::tuple<std::string, skills::InstallTarget>> {
        // The error for an agent without a target becomes the command's answer as it stands,
        // without the planner prefix.
        NV_TRY(target, agents::agent_install_target(args.agent));
        return std::tuple(std::move(args.skill_path), target);
      }));
  t.push_back(local_command<locked, OpenWithAgentArgs>(
      jobs, "open_skill_with_agent", "Agent launcher stopped unexpectedly: ", &LocalJobs::open_skill_with_agent));

  // Answered within the call, without the blocking pool. The inner lambda gives the early returns
  // a `JobResult` to leave with, which then goes to the reply in one place.
  t.push_back(CommandSpec{"open_agent_install_page", Runs::sync, [](const CommandContext& c, Reply& reply) {
                            reply.result([&]() -> JobResult {
                              NV_TRY(args, decode_args<AgentArgs>(c.args));
                              NV_TRY(url, agents::install_url(args.agent));
                              // An opener supplied by the application takes precedence; the system
                              // one is used only when none is set.
                              platform::Opener& opener = c.app.opener ? *c.app.opener : platform::system_opener();
                              // The browser is started, not waited for.
                              if (Status opened = opener.open(url); !opened) {
                                // Only a failure to open gets this prefix; bad arguments or an
                                // agent without a page answer with their own text.
                                return fail("failed to open Agent installation page: " + opened.error());
                              }
                              return ordered_json(nullptr);
                            }());
                          }});

  t.push_back(
      local_command<locked, CreateArgs>(jobs, "create_local_skill",
                                        "local Skill creator stopped unexpectedly: ", &LocalJobs::create_local_skill));
  t.push_back(
      local_command<library, SkillPathArgs>(jobs, "read_local_skill",
                                            "local Skill reader stopped unexpectedly: ", &LocalJobs::read_local_skill));
  t.push_back(local_command<locked, UpdateArgs>(jobs, "update_local_skill", "local Skill editor stopped unexpectedly: ",
                                                &LocalJobs::update_local_skill));
  t.push_back(local_command<locked, SkillPathArgs>(
      jobs, "trash_local_skill", "local Skill trash operation stopped unexpectedly: ", &LocalJobs::trash_local_skill));
  t.push_back(local_command<locked, SkillPathsArgs>(jobs, "trash_local_skills",
                                                    "local Skill trash operation stopped unexpectedly: ",
                                                    &LocalJobs::trash_local_skills));
  t.push_back(local_command<library, FolderArgs>(
      jobs, "open_local_folder", "local Skill folder opener stopped unexpectedly: ", &LocalJobs::open_local_folder));

  // Takes no arguments from the page. A missing state and a failed status query both answer with
  // their own error text.
  t.push_back(CommandSpec{"desktop_update_status", Runs::sync, [](const CommandContext& c, Reply& reply) {
                            auto state = c.state<desktop_update::DesktopUpdateState>("DesktopUpdateState");
                            if (!state) return reply.error(state.error());
                            auto status = (*state)->status();
                            if (!status) return reply.error(status.error());
                            reply.value(ordered_json(*status));
                          }});
  return t;
}

}  // namespace norvelta::app
