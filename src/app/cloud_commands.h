#pragma once
// The bodies of the cloud commands. Each decodes its arguments on the task
// that the router started, then waits for the network on the blocking pool,
// so no task thread is held while a request is in flight.
#include <functional>
#include <memory>
#include <string_view>

#include "app/router.h"
#include "base/result.h"

namespace norvelta::server {
struct ServerState;
}

namespace norvelta::app {

// A cloud command's work: the record it answers, already written as JSON
// text, or the error text.
using CloudJob = std::function<Result<std::string>(const server::ServerState& state)>;

// Runs `job` with the managed ServerState on the blocking pool and answers
// `reply` with its outcome. A job that throws answers with the command's
// name and the failure; a job the runtime drops answers through the reply.
void start_cloud_job(const CommandContext& c, Reply& reply, std::shared_ptr<server::ServerState> state, CloudJob job);

// `server_status`: the health record of the cloud service.
CommandSpec server_status_command();
// `current_user`: the profile of the user whose session token is `authToken`.
CommandSpec current_user_command();

// The market, catalog, synced-skill and team commands, by name. Each
// decodes its arguments in the table's order, then runs the cloud client's
// function of the same name on the blocking pool. The installs resolve the
// home folder first ("unknown path") and drop the skill index snapshot
// after a success.
CommandSpec list_market_skills_command();
CommandSpec install_market_skill_command();
CommandSpec list_catalog_command();
CommandSpec install_catalog_skill_command();
CommandSpec list_synced_skills_command();
CommandSpec list_teams_command();
CommandSpec create_team_command();
CommandSpec update_team_name_command();
CommandSpec leave_team_command();
CommandSpec delete_team_command();
CommandSpec list_team_members_command();
CommandSpec invite_team_member_command();
CommandSpec accept_team_invite_command();
CommandSpec remove_team_member_command();
CommandSpec transfer_team_command();
CommandSpec list_team_skills_command();
CommandSpec publish_team_skill_command();
CommandSpec install_team_skill_command();
CommandSpec delete_team_skill_command();

}  // namespace norvelta::app
