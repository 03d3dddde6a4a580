#include "app/sync_commands.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "app/cloud_commands.h"
#include "app/command.h"
#include "app/run.h"
#include "base/env.h"
#include "base/json.h"
#include "server/server_state.h"
#include "base/file_system.h"
#include "skills/install_target.h"
#include "skills/skill_index.h"
#include "sync/sync_run.h"

namespace norvelta::app {

namespace {

namespace fs = std::filesystem;

template <class T>
Result<std::string> written(Result<T> outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  return base::json::write(*outcome);
}

Result<std::string> written(Status outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  return std::string("null");
}

// The body of a sync command given the managed index and the home folder.
using Body = std::function<Result<CloudJob>(const CommandContext& c, std::shared_ptr<skills::SkillIndexState> index,
                                            const fs::path& home)>;

CommandSpec sync_command(std::string_view name, Body body) {
  return CommandSpec{std::string(name), Runs::task, [body = std::move(body)](const CommandContext& c, Reply& reply) {
                       auto state = c.state<server::ServerState>("ServerState");
                       if (!state) return reply.error(std::move(state.error()));
                       auto index = c.state<skills::SkillIndexState>("SkillIndexState");
                       if (!index) return reply.error(std::move(index.error()));
                       auto job = [&]() -> Result<CloudJob> {
                         auto home = resolve_home(c.app);
                         if (!home) return fail(std::move(home.error()));
                         return body(c, *index, *home);
                       }();
                       if (!job) return reply.error(std::move(job.error()));
                       start_cloud_job(c, reply, std::move(*state), std::move(*job));
                     }};
}

}  // namespace

CommandSpec set_skill_sync_command() {
  return sync_command("set_skill_sync", [](const CommandContext& c, auto index, const fs::path& home) -> Result<CloudJob> {
    NV_TRY(path, c.args.text("skillPath"));
    NV_TRY(enabled, c.args.boolean("enabled"));
    NV_TRY(token, c.args.text("authToken"));
    return CloudJob([=](const server::ServerState& s) {
      return written(sync::set_skill_sync_with_token(s, *index, home, path, enabled, token));
    });
  });
}

CommandSpec upload_local_skills_command() {
  return sync_command("upload_local_skills", [](const CommandContext& c, auto index, const fs::path& home) -> Result<CloudJob> {
    NV_TRY(paths, c.args.text_list("skillPaths"));
    NV_TRY(token, c.args.text("authToken"));
    return CloudJob([=](const server::ServerState& s) {
      return written(sync::upload_local_skills_authenticated(s, *index, home, paths, token));
    });
  });
}

CommandSpec download_cloud_skills_command() {
  return sync_command("download_cloud_skills", [](const CommandContext& c, auto index, const fs::path& home) -> Result<CloudJob> {
    NV_TRY(target, read_arg<skills::InstallTarget>(c.args, "target"));
    NV_TRY(token, c.args.text("authToken"));
    return CloudJob([=](const server::ServerState& s) {
      return written(sync::download_cloud_skills_authenticated(s, *index, home, target, token));
    });
  });
}

CommandSpec download_cloud_skill_command() {
  return sync_command("download_cloud_skill", [](const CommandContext& c, auto index, const fs::path& home) -> Result<CloudJob> {
    NV_TRY(key, c.args.text("skillKey"));
    NV_TRY(target, read_arg<skills::InstallTarget>(c.args, "target"));
    NV_TRY(token, c.args.text("authToken"));
    return CloudJob([=](const server::ServerState& s) {
      return written(sync::download_cloud_skill_authenticated(s, *index, home, key, target, token));
    });
  });
}

CommandSpec sync_now_command() {
  return sync_command("sync_now", [](const CommandContext& c, auto index, const fs::path& home) -> Result<CloudJob> {
    NV_TRY(token, c.args.text("authToken"));
    NV_TRY(app_data, application_data_dir());
    return CloudJob([=](const server::ServerState& s) -> Result<std::string> {
      auto result = sync::sync_now_with_token(s, base::real_fs(), home, app_data, token, base::environment());
      if (!result) return fail(std::move(result.error()));
      // Dropped after the run, never under the installer lock.
      if (result->downloaded > 0) index->invalidate();
      return base::json::write(*result);
    });
  });
}

}  // namespace norvelta::app
