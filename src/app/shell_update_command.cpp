#include "app/shell_update_command.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "desktop_update/desktop_update_state.h"
#include "desktop_update/shell_update.h"

namespace norvelta::app {

CommandSpec install_shell_update_command() {
  return CommandSpec{"install_shell_update", Runs::task, [](const CommandContext& c, Reply& reply) {
                       auto state = c.state<desktop_update::DesktopUpdateState>("DesktopUpdateState");
                       if (!state) return reply.error(state.error());
                       // The install waits for a running check and then for
                       // the download (the page hears progress through
                       // events), so like the check it runs on the blocking
                       // pool and never occupies a thread that quick commands
                       // need.
                       auto work = [reply = std::move(reply), state = std::move(*state),
                                    host = desktop_update::shell_update_host(c.app.emit, c.app.quit)]() mutable {
                         try {
                           auto status = desktop_update::install_shell_update(*state, host);
                           if (!status) return reply.error(status.error());
                           reply.value(nlohmann::ordered_json(*status));
                         } catch (...) {
                           reply.error("command " + reply.command() + " stopped unexpectedly: " +
                                       base::describe_failed_job(std::current_exception()));
                         }
                       };
                       if (c.app.runtime) {
                         c.app.runtime->post_blocking(std::move(work));
                       } else {
                         work();
                       }
                     }};
}

}  // namespace norvelta::app
