#include "app/cloud_commands.h"

#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/command.h"
#include "base/json.h"
#include "base/runtime.h"
#include "server/operations.h"
#include "server/server_state.h"
#include "skills/install_target.h"
#include "skills/skill_index.h"

namespace norvelta::app {

namespace {

template <class T>
Result<std::string> written(Result<T> outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  return base::json::write(*outcome);
}

// A command that answers nothing answers null.
Result<std::string> written(Status outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  return std::string("null");
}

Result<std::string> written(Result<skills::InstallResult> outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  return nlohmann::ordered_json(*outcome).dump();
}

// An install's answer; the index snapshot is dropped after a success only,
// once the installer lock has been released, so the next scan sees the
// new folder.
Result<std::string> installed(const skills::SkillIndexState& index, Result<skills::InstallResult> outcome) {
  if (outcome) index.invalidate();
  return written(std::move(outcome));
}

// Decodes a command's arguments (after the injected state) into the job
// that does its work.
using Decoder = std::function<Result<CloudJob>(const CommandContext& c)>;

CommandSpec cloud_command(std::string_view name, Decoder decode) {
  return CommandSpec{std::string(name), Runs::task, [decode = std::move(decode)](const CommandContext& c, Reply& reply) {
                       auto state = c.state<server::ServerState>("ServerState");
                       if (!state) return reply.error(std::move(state.error()));
                       auto job = decode(c);
                       if (!job) return reply.error(std::move(job.error()));
                       start_cloud_job(c, reply, std::move(*state), std::move(*job));
                     }};
}

}  // namespace

void start_cloud_job(const CommandContext& c, Reply& reply, std::shared_ptr<server::ServerState> state,
                     CloudJob job) {
  c.app.runtime->post_blocking(
      [reply = std::move(reply), state = std::move(state), job = std::move(job)]() mutable {
        Result<std::string> outcome;
        try {
          outcome = job(*state);
        } catch (...) {
          reply.error("command " + reply.command() + " stopped unexpectedly: " +
                      base::describe_failed_job(std::current_exception()));
          return;
        }
        reply(std::move(outcome));
      });
}

CommandSpec server_status_command() {
  return CommandSpec{"server_status", Runs::task, [](const CommandContext& c, Reply& reply) {
                       auto state = c.state<server::ServerState>("ServerState");
                       if (!state) return reply.error(std::move(state.error()));
                       start_cloud_job(c, reply, std::move(*state), [](const server::ServerState& s) {
                         return written(s.api.health());
                       });
                     }};
}

CommandSpec current_user_command() {
  return CommandSpec{"current_user", Runs::task, [](const CommandContext& c, Reply& reply) {
                       auto state = c.state<server::ServerState>("ServerState");
                       if (!state) return reply.error(std::move(state.error()));
                       auto token = c.args.text("authToken");
                       if (!token) return reply.error(std::move(token.error()));
                       start_cloud_job(c, reply, std::move(*state),
                                       [token = std::move(*token)](const server::ServerState& s) {
                                         return written(s.api.current_user(token));
                                       });
                     }};
}

CommandSpec list_market_skills_command() {
  return cloud_command("list_market_skills", [](const CommandContext& c) -> Result<CloudJob> {
    NV_TRY(query, c.args.text("query"));
    NV_TRY(category, c.args.optional_text("category"));
    NV_TRY(page, c.args.optional_unsigned("page"));
    NV_TRY(page_size, c.args.optional_unsigned("pageSize"));
    NV_TRY(token, c.args.text("authToken"));
    return CloudJob([=](const server::ServerState& s) {
      return written(server::list_market_skills_authenticated(s, query, category, page, page_size, token));
    });
  });
}

CommandSpec install_market_skill_command() {
  return cloud_command("install_market_skill", [](const CommandContext& c) -> Result<CloudJob> {
    NV_TRY(index, index_of(c));
    NV_TRY(namespace_, c.args.text("namespace"));
    NV_TRY(slug, c.args.text("slug"));
    NV_TRY(target, read_arg<skills::InstallTarget>(c.args, "target"));
    NV_TRY(token, c.args.text("authToken"));
    NV_TRY(home, resolve_home(c.app));
    return CloudJob([=](const server::ServerState& s) {
      return installed(index, server::install_market_skill_authenticated(s, home, namespace_, slug, target, token));
    });
  });
}

CommandSpec list_catalog_command() {
  return cloud_command("list_catalog", [](const CommandContext&) -> Result<CloudJob> {
    return CloudJob([](const server::ServerState& s) { return written(server::list_catalog(s)); });
  });
}

CommandSpec install_catalog_skill_command() {
  return cloud_command("install_catalog_skill", [](const CommandContext& c) -> Result<CloudJob> {
    NV_TRY(index, index_of(c));
    NV_TRY(slug, c.args.text("slug"));
    NV_TRY(target, read_arg<skills::InstallTarget>(c.args, "target"));
    NV_TRY(home, resolve_home(c.app));
    return CloudJob([=](const server::ServerState& s) {
      return installed(index, server::install_catalog_skill(s, home, slug, target));
    });
  });
}

CommandSpec list_synced_skills_command() {
  return cloud_command("list_synced_skills", [](const CommandContext& c) -> Result<CloudJob> {
    NV_TRY(token, c.args.text("authToken"));
    return CloudJob([=](const server::ServerState& s) {
      return written(server::list_synced_skills_authenticated(s, token));
    });
  });
}

CommandSpec list_teams_command() {
  return cloud_command("list_teams", [](const CommandContext& c) -> Result<CloudJob> {
    NV_TRY(token, c.args.text("authToken"));
    return CloudJob([=](const server::ServerState& s) { return written(server::list_teams_authenticated(s, token)); });
  });
}

CommandSpec create_team_command() {
  return cloud_command("create_team", [](const CommandContext& c) -> Result<CloudJob> {
    NV_TRY(name, c.args.text("name"));
    NV_TRY(token, c.args.text("authToken"));
    return CloudJob(
        [=](const server::ServerState& s) { return written(server::create_team_authenticated(s, name, token)); });
  });
}

CommandSpec update_team_name_command() {
  return cloud_command("update_team_name", [](const CommandContext& c) -> Result<CloudJob> {
    NV_TRY(team_id, c.args.text("teamId"));
    NV_TRY(name, c.args.text("name"));
    NV_TRY(token, c.args.text("authToken"));
    return CloudJob([=](const server::ServerState& s) {
      return written(server::update_team_name_authenticated(s, team_id, name, token));
    });
  });
}

CommandSpec leave_team_command() {
  return cloud_command("leave_team", [](const CommandContext& c) -> Result<CloudJob> {
    NV_TRY(team_id, c.args.text("teamId"));
    NV_TRY(token, c.args.text("authToken"));
    return CloudJob(
        [=](const server::ServerState& s) { return written(server::leave_team_authenticated(s, team_id, token)); });
  });
}

CommandSpec delete_team_command() {
  return cloud_command("delete_team", [](const CommandContext& c) -> Result<CloudJob> {
    NV_TRY(team_id, c.args.text("teamId"));
    NV_TRY(token, c.args.text("authToken"));
    return CloudJob(
        [=](const server::ServerState& s) { return written(server::delete_team_authenticated(s, team_id, token)); });
  });
}

CommandSpec list_team_members_command() {
  return cloud_command("list_team_members", [](const CommandContext& c) -> Result<CloudJob> {
    NV_TRY(team_id, c.args.text("teamId"));
    NV_TRY(token, c.args.text("authToken"));
    return CloudJob([=](const server::ServerState& s) {
      return written(server::list_team_members_authenticated(s, team_id, token));
    });
  });
}

CommandSpec invite_team_member_command() {
  return cloud_command("invite_team_member", [](const CommandContext& c) -> Result<CloudJob> {
    NV_TRY(team_id, c.args.text("teamId"));
    NV_TRY(email, c.args.text("email"));
    NV_TRY(token, c.args.text("authToken"));
    return CloudJob([=](const server::ServerState& s) {
      return written(server::invite_team_member_authenticated(s, team_id, email, token));
    });
  });
}

CommandSpec accept_team_invite_command() {
  return cloud_command("accept_team_invite", [](const CommandContext& c) -> Result<CloudJob> {
    NV_TRY(code, c.args.text("code"));
    NV_TRY(token, c.args.text("authToken"));
    return CloudJob([=](const server::ServerState& s) {
      return written(server::accept_team_invite_authenticated(s, code, token));
    });
  });
}

CommandSpec remove_team_member_command() {
  return cloud_command("remove_team_member", [](const CommandContext& c) -> Result<CloudJob> {
    NV_TRY(team_id, c.args.text("teamId"));
    NV_TRY(member_id, c.args.text("memberId"));
    NV_TRY(token, c.args.text("authToken"));
    return CloudJob([=](const server::ServerState& s) {
      return written(server::remove_team_member_authenticated(s, team_id, member_id, token));
    });
  });
}

CommandSpec transfer_team_command() {
  return cloud_command("transfer_team", [](const CommandContext& c) -> Result<CloudJob> {
    NV_TRY(team_id, c.args.text("teamId"));
    NV_TRY(user_id, c.args.text("userId"));
    NV_TRY(token, c.args.text("authToken"));
    return CloudJob([=](const server::ServerState& s) {
      return written(server::transfer_team_authenticated(s, team_id, user_id, token));
    });
  });
}

CommandSpec list_team_skills_command() {
  return cloud_command("list_team_skills", [](const CommandContext& c) -> Result<CloudJob> {
    NV_TRY(team_id, c.args.text("teamId"));
    NV_TRY(token, c.args.text("authToken"));
    return CloudJob([=](const server::ServerState& s) {
      return written(server::list_team_skills_authenticated(s, team_id, token));
    });
  });
}

CommandSpec publish_team_skill_command() {
  return cloud_command("publish_team_skill", [](const CommandContext& c) -> Result<CloudJob> {
    NV_TRY(index, index_of(c));
    NV_TRY(team_id, c.args.text("teamId"));
    NV_TRY(skill_path, c.args.text("skillPath"));
    NV_TRY(token, c.args.text("authToken"));
    NV_TRY(home, resolve_home(c.app));
    return CloudJob([=](const server::ServerState& s) {
      return written(server::publish_team_skill_authenticated(s, index, home, team_id, skill_path, token));
    });
  });
}

CommandSpec install_team_skill_command() {
  return cloud_command("install_team_skill", [](const CommandContext& c) -> Result<CloudJob> {
    NV_TRY(index, index_of(c));
    NV_TRY(team_id, c.args.text("teamId"));
    NV_TRY(skill_key, c.args.text("skillKey"));
    NV_TRY(target, read_arg<skills::InstallTarget>(c.args, "target"));
    NV_TRY(token, c.args.text("authToken"));
    NV_TRY(home, resolve_home(c.app));
    return CloudJob([=](const server::ServerState& s) {
      return installed(index, server::install_team_skill_authenticated(s, home, team_id, skill_key, target, token));
    });
  });
}

CommandSpec delete_team_skill_command() {
  return cloud_command("delete_team_skill", [](const CommandContext& c) -> Result<CloudJob> {
    NV_TRY(team_id, c.args.text("teamId"));
    NV_TRY(skill_key, c.args.text("skillKey"));
    NV_TRY(token, c.args.text("authToken"));
    return CloudJob([=](const server::ServerState& s) {
      return written(server::delete_team_skill_authenticated(s, team_id, skill_key, token));
    });
  });
}

}  // namespace norvelta::app
