#include "app/cloud_commands.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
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

namespace fs = std::filesystem;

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

// ------------------------------------------------------- argument records

using base::json::field;
using base::json::fields;
using base::json::Tag;

struct NoArgs {};
constexpr auto json_fields(Tag<NoArgs>) { return fields(); }

struct TokenArgs {
  std::string auth_token;
};
constexpr auto json_fields(Tag<TokenArgs>) { return fields(field("authToken", &TokenArgs::auth_token)); }

struct MarketListArgs {
  std::string query;
  std::optional<std::string> category;
  std::optional<std::uint64_t> page;
  std::optional<std::uint64_t> page_size;
  std::string auth_token;
};
constexpr auto json_fields(Tag<MarketListArgs>) {
  return fields(field("query", &MarketListArgs::query), field("category", &MarketListArgs::category),
                field("page", &MarketListArgs::page), field("pageSize", &MarketListArgs::page_size),
                field("authToken", &MarketListArgs::auth_token));
}

struct MarketInstallArgs {
  std::string namespace_;
  std::string slug;
  skills::InstallTarget target{};
  std::string auth_token;
};
constexpr auto json_fields(Tag<MarketInstallArgs>) {
  return fields(field("namespace", &MarketInstallArgs::namespace_), field("slug", &MarketInstallArgs::slug),
                field("target", &MarketInstallArgs::target), field("authToken", &MarketInstallArgs::auth_token));
}

struct CatalogInstallArgs {
  std::string slug;
  skills::InstallTarget target{};
};
constexpr auto json_fields(Tag<CatalogInstallArgs>) {
  return fields(field("slug", &CatalogInstallArgs::slug), field("target", &CatalogInstallArgs::target));
}

struct TeamCreateArgs {
  std::string name;
  std::string auth_token;
};
constexpr auto json_fields(Tag<TeamCreateArgs>) {
  return fields(field("name", &TeamCreateArgs::name), field("authToken", &TeamCreateArgs::auth_token));
}

struct TeamArgs {
  std::string team_id;
  std::string auth_token;
};
constexpr auto json_fields(Tag<TeamArgs>) {
  return fields(field("teamId", &TeamArgs::team_id), field("authToken", &TeamArgs::auth_token));
}

struct TeamNameArgs {
  std::string team_id;
  std::string name;
  std::string auth_token;
};
constexpr auto json_fields(Tag<TeamNameArgs>) {
  return fields(field("teamId", &TeamNameArgs::team_id), field("name", &TeamNameArgs::name),
                field("authToken", &TeamNameArgs::auth_token));
}

struct InviteArgs {
  std::string team_id;
  std::string email;
  std::string auth_token;
};
constexpr auto json_fields(Tag<InviteArgs>) {
  return fields(field("teamId", &InviteArgs::team_id), field("email", &InviteArgs::email),
                field("authToken", &InviteArgs::auth_token));
}

struct InviteCodeArgs {
  std::string code;
  std::string auth_token;
};
constexpr auto json_fields(Tag<InviteCodeArgs>) {
  return fields(field("code", &InviteCodeArgs::code), field("authToken", &InviteCodeArgs::auth_token));
}

struct MemberArgs {
  std::string team_id;
  std::string member_id;
  std::string auth_token;
};
constexpr auto json_fields(Tag<MemberArgs>) {
  return fields(field("teamId", &MemberArgs::team_id), field("memberId", &MemberArgs::member_id),
                field("authToken", &MemberArgs::auth_token));
}

struct TransferArgs {
  std::string team_id;
  std::string user_id;
  std::string auth_token;
};
constexpr auto json_fields(Tag<TransferArgs>) {
  return fields(field("teamId", &TransferArgs::team_id), field("userId", &TransferArgs::user_id),
                field("authToken", &TransferArgs::auth_token));
}

struct PublishArgs {
  std::string team_id;
  std::string skill_path;
  std::string auth_token;
};
constexpr auto json_fields(Tag<PublishArgs>) {
  return fields(field("teamId", &PublishArgs::team_id), field("skillPath", &PublishArgs::skill_path),
                field("authToken", &PublishArgs::auth_token));
}

struct TeamSkillArgs {
  std::string team_id;
  std::string skill_key;
  std::string auth_token;
};
constexpr auto json_fields(Tag<TeamSkillArgs>) {
  return fields(field("teamId", &TeamSkillArgs::team_id), field("skillKey", &TeamSkillArgs::skill_key),
                field("authToken", &TeamSkillArgs::auth_token));
}

struct TeamSkillInstallArgs {
  std::string team_id;
  std::string skill_key;
  skills::InstallTarget target{};
  std::string auth_token;
};
constexpr auto json_fields(Tag<TeamSkillInstallArgs>) {
  return fields(field("teamId", &TeamSkillInstallArgs::team_id), field("skillKey", &TeamSkillInstallArgs::skill_key),
                field("target", &TeamSkillInstallArgs::target), field("authToken", &TeamSkillInstallArgs::auth_token));
}

// ------------------------------------------------------- the one wrapper

// What a job receives besides its arguments: nothing, or a copy of the
// skill index and the home folder (the commands that write skill folders
// or read them for an upload).
enum class Inputs { none, library };

// A command that runs one cloud job on the blocking pool. Checked in this
// order, the first failure answering: the cloud client state, the skill
// index, the arguments, the home folder. `body` turns the decoded record
// (after the index and the home folder) into the job.
template <Inputs In, class Args, class Body>
CommandSpec cloud_command(std::string_view name, Body body) {
  return CommandSpec{std::string(name), Runs::task, [body = std::move(body)](const CommandContext& c, Reply& reply) {
                       auto state = c.state<server::ServerState>("ServerState");
                       if (!state) return reply.error(std::move(state.error()));
                       auto job = [&]() -> Result<CloudJob> {
                         if constexpr (In == Inputs::none) {
                           NV_TRY(args, decode_args<Args>(c.args));
                           return CloudJob(body(std::move(args)));
                         } else {
                           NV_TRY(index, index_of(c));
                           NV_TRY(args, decode_args<Args>(c.args));
                           NV_TRY(home, resolve_home(c.app));
                           return CloudJob(body(std::move(index), std::move(home), std::move(args)));
                         }
                       }();
                       if (!job) return reply.error(std::move(job.error()));
                       start_cloud_job(c, reply, std::move(*state), std::move(*job));
                     }};
}

constexpr Inputs none = Inputs::none;
constexpr Inputs library = Inputs::library;
using server::ServerState;

}  // namespace

void start_cloud_job(const CommandContext& c, Reply& reply, std::shared_ptr<server::ServerState> state, CloudJob job) {
  c.app.runtime->post_blocking([reply = std::move(reply), state = std::move(state), job = std::move(job)]() mutable {
    Result<std::string> outcome;
    try {
      outcome = job(*state);
    } catch (...) {
      reply.error("command " + reply.command() +
                  " stopped unexpectedly: " + base::describe_failed_job(std::current_exception()));
      return;
    }
    reply(std::move(outcome));
  });
}

CommandSpec server_status_command() {
  return cloud_command<none, NoArgs>("server_status", [](NoArgs) {
    return [](const ServerState& s) { return written(s.api.health()); };
  });
}

CommandSpec current_user_command() {
  return cloud_command<none, TokenArgs>("current_user", [](const TokenArgs& a) {
    return [a](const ServerState& s) { return written(s.api.current_user(a.auth_token)); };
  });
}

CommandSpec list_market_skills_command() {
  return cloud_command<none, MarketListArgs>("list_market_skills", [](const MarketListArgs& a) {
    return [a](const ServerState& s) {
      return written(
          server::list_market_skills_authenticated(s, a.query, a.category, a.page, a.page_size, a.auth_token));
    };
  });
}

CommandSpec install_market_skill_command() {
  return cloud_command<library, MarketInstallArgs>("install_market_skill", [](const skills::SkillIndexState& index,
                                                                              const fs::path& home,
                                                                              const MarketInstallArgs& a) {
    return [=](const ServerState& s) {
      return installed(index, server::install_market_skill_authenticated(s, home, a.namespace_, a.slug, a.target,
                                                                         a.auth_token));
    };
  });
}

CommandSpec list_catalog_command() {
  return cloud_command<none, NoArgs>("list_catalog", [](NoArgs) {
    return [](const ServerState& s) { return written(server::list_catalog(s)); };
  });
}

CommandSpec install_catalog_skill_command() {
  return cloud_command<library, CatalogInstallArgs>("install_catalog_skill", [](const skills::SkillIndexState& index,
                                                                                const fs::path& home,
                                                                                const CatalogInstallArgs& a) {
    return [=](const ServerState& s) {
      return installed(index, server::install_catalog_skill(s, home, a.slug, a.target));
    };
  });
}

CommandSpec list_synced_skills_command() {
  return cloud_command<none, TokenArgs>("list_synced_skills", [](const TokenArgs& a) {
    return [a](const ServerState& s) { return written(server::list_synced_skills_authenticated(s, a.auth_token)); };
  });
}

CommandSpec list_teams_command() {
  return cloud_command<none, TokenArgs>("list_teams", [](const TokenArgs& a) {
    return [a](const ServerState& s) { return written(server::list_teams_authenticated(s, a.auth_token)); };
  });
}

CommandSpec create_team_command() {
  return cloud_command<none, TeamCreateArgs>("create_team", [](const TeamCreateArgs& a) {
    return [a](const ServerState& s) { return written(server::create_team_authenticated(s, a.name, a.auth_token)); };
  });
}

CommandSpec update_team_name_command() {
  return cloud_command<none, TeamNameArgs>("update_team_name", [](const TeamNameArgs& a) {
    return [a](const ServerState& s) {
      return written(server::update_team_name_authenticated(s, a.team_id, a.name, a.auth_token));
    };
  });
}

CommandSpec leave_team_command() {
  return cloud_command<none, TeamArgs>("leave_team", [](const TeamArgs& a) {
    return [a](const ServerState& s) { return written(server::leave_team_authenticated(s, a.team_id, a.auth_token)); };
  });
}

CommandSpec delete_team_command() {
  return cloud_command<none, TeamArgs>("delete_team", [](const TeamArgs& a) {
    return [a](const ServerState& s) { return written(server::delete_team_authenticated(s, a.team_id, a.auth_token)); };
  });
}

CommandSpec list_team_members_command() {
  return cloud_command<none, TeamArgs>("list_team_members", [](const TeamArgs& a) {
    return [a](const ServerState& s) {
      return written(server::list_team_members_authenticated(s, a.team_id, a.auth_token));
    };
  });
}

CommandSpec invite_team_member_command() {
  return cloud_command<none, InviteArgs>("invite_team_member", [](const InviteArgs& a) {
    return [a](const ServerState& s) {
      return written(server::invite_team_member_authenticated(s, a.team_id, a.email, a.auth_token));
    };
  });
}

CommandSpec accept_team_invite_command() {
  return cloud_command<none, InviteCodeArgs>("accept_team_invite", [](const InviteCodeArgs& a) {
    return [a](const ServerState& s) {
      return written(server::accept_team_invite_authenticated(s, a.code, a.auth_token));
    };
  });
}

CommandSpec remove_team_member_command() {
  return cloud_command<none, MemberArgs>("remove_team_member", [](const MemberArgs& a) {
    return [a](const ServerState& s) {
      return written(server::remove_team_member_authenticated(s, a.team_id, a.member_id, a.auth_token));
    };
  });
}

CommandSpec transfer_team_command() {
  return cloud_command<none, TransferArgs>("transfer_team", [](const TransferArgs& a) {
    return [a](const ServerState& s) {
      return written(server::transfer_team_authenticated(s, a.team_id, a.user_id, a.auth_token));
    };
  });
}

CommandSpec list_team_skills_command() {
  return cloud_command<none, TeamArgs>("list_team_skills", [](const TeamArgs& a) {
    return [a](const ServerState& s) {
      return written(server::list_team_skills_authenticated(s, a.team_id, a.auth_token));
    };
  });
}

CommandSpec publish_team_skill_command() {
  return cloud_command<library, PublishArgs>("publish_team_skill", [](const skills::SkillIndexState& index,
                                                                      const fs::path& home, const PublishArgs& a) {
    return [=](const ServerState& s) {
      return written(server::publish_team_skill_authenticated(s, index, home, a.team_id, a.skill_path, a.auth_token));
    };
  });
}

CommandSpec install_team_skill_command() {
  return cloud_command<library, TeamSkillInstallArgs>("install_team_skill", [](const skills::SkillIndexState& index,
                                                                               const fs::path& home,
                                                                               const TeamSkillInstallArgs& a) {
    return [=](const ServerState& s) {
      return installed(index, server::install_team_skill_authenticated(s, home, a.team_id, a.skill_key, a.target,
                                                                       a.auth_token));
    };
  });
}

CommandSpec delete_team_skill_command() {
  return cloud_command<none, TeamSkillArgs>("delete_team_skill", [](const TeamSkillArgs& a) {
    return [a](const ServerState& s) {
      return written(server::delete_team_skill_authenticated(s, a.team_id, a.skill_key, a.auth_token));
    };
  });
}

}  // namespace norvelta::app
