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
void start_cloud_job(const CommandContext& c, Reply& reply, std::shared_ptr<server::ServerState> state,
                     CloudJob job);

// `server_status`: the health record of the cloud service.
CommandSpec server_status_command();
// `current_user`: the profile of the user whose session token is `authToken`.
CommandSpec current_user_command();

}  // namespace norvelta::app
