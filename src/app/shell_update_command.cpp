#include "app/shell_update_command.h"

#include <utility>

#include "app/update_commands.h"
#include "desktop_update/desktop_update_state.h"
#include "desktop_update/shell_update.h"

namespace norvelta::app {

CommandSpec install_shell_update_command() {
  return CommandSpec{"install_shell_update", Runs::task, [](const CommandContext& c, Reply& reply) {
                       auto state = c.state<desktop_update::DesktopUpdateState>("DesktopUpdateState");
                       if (!state) return reply.error(state.error());
                       // The install waits for a running check and then for
                       // the download; the page hears progress through events.
                       run_update_operation(c, reply,
                                            [state = std::move(*state),
                                             host = desktop_update::shell_update_host(c.app.emit, c.app.quit)] {
                                              return desktop_update::install_shell_update(*state, host);
                                            });
                     }};
}

}  // namespace norvelta::app
