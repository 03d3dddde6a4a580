#include "app/shell_update_command.h"

#include <nlohmann/json.hpp>

#include "desktop_update/desktop_update_state.h"
#include "desktop_update/shell_update.h"

namespace norvelta::app {

CommandSpec install_shell_update_command() {
  return CommandSpec{"install_shell_update", Runs::task, [](const CommandContext& c, Reply& reply) {
                       auto state = c.state<desktop_update::DesktopUpdateState>("DesktopUpdateState");
                       if (!state) return reply.error(state.error());
                       // The task waits here for a running check and then for
                       // the download; the page hears progress through events.
                       auto host = desktop_update::shell_update_host(c.app.emit, c.app.quit);
                       auto status = desktop_update::install_shell_update(**state, host);
                       if (!status) return reply.error(status.error());
                       reply.value(nlohmann::ordered_json(*status));
                     }};
}

}  // namespace norvelta::app
