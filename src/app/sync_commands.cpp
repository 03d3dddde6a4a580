/*
 * Turns five page commands into cloud jobs that switch, upload, download or fully sync skills.
 * Each public function picks an argument record and gives sync_command a small body; the wrapper
 * looks up the managed states, resolves the home folder, decodes the record and lets the body
 * build a job without running it. start_cloud_job then receives that job together with the server
 * state, and the job's outcome becomes JSON text. Because a job can outlive the handler that built
 * it, it carries its own copies of the home path and arguments and a shared handle on the skill
 * index.
 */
#include "app/sync_commands.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/cloud_commands.h"
#include "app/command.h"
#include "app/run.h"
#include "base/env.h"
#include "base/file_system.h"
#include "base/json.h"
#include "server/server_state.h"
#include "skills/install_target.h"
#include "skills/skill_index.h"
#include "sync/sync_run.h"

namespace norvelta::app {

namespace {

namespace fs = std::filesystem;

// Turns a sync outcome into the JSON text a CloudJob returns. An error passes through unchanged,
// so a job can wrap its sync call in one expression.
template <class T>
Result<std::string> written(Result<T> outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  return base::json::write(*outcome);
}

// A Status has no value to write, so success becomes the JSON literal null; an empty string would
// not be valid JSON.
Result<std::string> written(Status outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  return std::string("null");
}

using base::json::field;
using base::json::fields;
using base::json::Tag;

// ------------------------------------------------------- argument records

struct SetSyncArgs {
  std::string skill_path;
  bool enabled = false;
  std::string auth_token;
};
// The strings are the keys of the page's arguments and the members are where they land: a member
// can be renamed freely, a key only together with the page. The overload is found through the
// record type inside Tag, so it has to stay in the record's namespace.
constexpr auto json_fields(Tag<SetSyncArgs>) {
  return fields(field("skillPath", &SetSyncArgs::skill_path), field("enabled", &SetSyncArgs::enabled),
                field("authToken", &SetSyncArgs::auth_token));
}

struct UploadArgs {
  std::vector<std::string> skill_paths;
  std::string auth_token;
};
constexpr auto json_fields(Tag<UploadArgs>) {
  return fields(field("skillPaths", &UploadArgs::skill_paths), field("authToken", &UploadArgs::auth_token));
}

struct DownloadAllArgs {
  // The braces value-initialize the target, so it holds no indeterminate value before decoding
  // fills it.
  skills::InstallTarget target{};
  std::string auth_token;
};
constexpr auto json_fields(Tag<DownloadAllArgs>) {
  return fields(field("target", &DownloadAllArgs::target), field("authToken", &DownloadAllArgs::auth_token));
}

struct DownloadArgs {
  std::string skill_key;
  skills::InstallTarget target{};
  std::string auth_token;
};
constexpr auto json_fields(Tag<DownloadArgs>) {
  return fields(field("skillKey", &DownloadArgs::skill_key), field("target", &DownloadArgs::target),
                field("authToken", &DownloadArgs::auth_token));
}

struct SyncNowArgs {
  std::string auth_token;
};
constexpr auto json_fields(Tag<SyncNowArgs>) { return fields(field("authToken", &SyncNowArgs::auth_token)); }

// ------------------------------------------------------- the wrapper

using Index = std::shared_ptr<skills::SkillIndexState>;

// A sync command: one cloud job on the blocking pool over the managed skill
// index (not a copy: the sync functions drop its snapshot themselves).
// Checked in this order, the first failure answering: the cloud client
// state, the skill index, the home folder, the arguments, then whatever
// `body` checks while it turns them into the job.
template <class Args, class Body>
CommandSpec sync_command(std::string_view name, Body body) {
  // The handler keeps `body` for later calls and its call operator is const, so `body` must be
  // callable as const and is not moved from.
  return CommandSpec{std::string(name), Runs::task, [body = std::move(body)](const CommandContext& c, Reply& reply) {
                       auto state = c.state<server::ServerState>("ServerState");
                       if (!state) return reply.error(std::move(state.error()));
                       auto index = c.state<skills::SkillIndexState>("SkillIndexState");
                       if (!index) return reply.error(std::move(index.error()));
                       // The lambda called on the spot gives the NV_TRY lines a Result to return
                       // their failure through; the handler itself returns nothing and answers
                       // through `reply`.
                       auto job = [&]() -> Result<CloudJob> {
                         NV_TRY(home, resolve_home(c.app));
                         NV_TRY(args, decode_args<Args>(c.args));
                         return body(std::move(*index), std::move(home), std::move(args));
                       }();
                       if (!job) return reply.error(std::move(job.error()));
                       // Reached only with a complete job, so a failed check answers the page
                       // before any cloud work starts.
                       start_cloud_job(c, reply, std::move(*state), std::move(*job));
                     }};
}

using server::ServerState;

}  // namespace

CommandSpec set_skill_sync_command() {
  return sync_command<SetSyncArgs>(
      "set_skill_sync", [](const Index& index, const fs::path& home, const SetSyncArgs& a) -> Result<CloudJob> {
        // Capturing by value copies the objects behind the const references. Capturing by
        // reference would leave the job reading a home path and arguments that ended with the
        // wrapper's inner lambda. The index is copied as a shared_ptr, which keeps the managed
        // object alive for the job.
        return CloudJob([=](const ServerState& s) {
          return written(sync::set_skill_sync_with_token(s, *index, home, a.skill_path, a.enabled, a.auth_token));
        });
      });
}

CommandSpec upload_local_skills_command() {
  return sync_command<UploadArgs>(
      "upload_local_skills", [](const Index& index, const fs::path& home, const UploadArgs& a) -> Result<CloudJob> {
        return CloudJob([=](const ServerState& s) {
          return written(sync::upload_local_skills_authenticated(s, *index, home, a.skill_paths, a.auth_token));
        });
      });
}

CommandSpec download_cloud_skills_command() {
  return sync_command<DownloadAllArgs>(
      "download_cloud_skills",
      [](const Index& index, const fs::path& home, const DownloadAllArgs& a) -> Result<CloudJob> {
        return CloudJob([=](const ServerState& s) {
          return written(sync::download_cloud_skills_authenticated(s, *index, home, a.target, a.auth_token));
        });
      });
}

CommandSpec download_cloud_skill_command() {
  return sync_command<DownloadArgs>(
      "download_cloud_skill", [](const Index& index, const fs::path& home, const DownloadArgs& a) -> Result<CloudJob> {
        return CloudJob([=](const ServerState& s) {
          return written(
              sync::download_cloud_skill_authenticated(s, *index, home, a.skill_key, a.target, a.auth_token));
        });
      });
}

CommandSpec sync_now_command() {
  return sync_command<SyncNowArgs>("sync_now",
                                   [](const Index& index, const fs::path& home,
                                      const SyncNowArgs& a) -> Result<CloudJob> {
                                     // Resolved while the job is being built, so without a data
                                     // folder the command fails here and no job starts.
                                     NV_TRY(app_data, application_data_dir());
                                     return CloudJob([=](const ServerState& s) -> Result<std::string> {
                                       // This call is not handed the index, unlike the sync calls
                                       // of the other four commands, so the job itself drops the
                                       // snapshot. With `downloaded` at 0 the snapshot stays; at 1
                                       // or more it goes.
                                       auto result = sync::sync_now_with_token(s, base::real_fs(), home, app_data,
                                                                               a.auth_token, base::environment());
                                       if (!result) return fail(std::move(result.error()));
      // Dropped after the run, never under the installer lock.
                                       if (result->downloaded > 0) index->invalidate();
                                       return base::json::write(*result);
                                     });
                                   });
}

}  // namespace norvelta::app
