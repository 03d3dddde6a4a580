#include "app/cloud_commands.h"

#include <exception>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/runtime.h"
#include "server/server_state.h"

namespace norvelta::app {

namespace {

template <class T>
Result<std::string> written(Result<T> outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  return base::json::write(*outcome);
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

}  // namespace norvelta::app
