#pragma once
// The command that installs a newer desktop shell (see
// desktop_update/shell_update.h): it runs as a task with no arguments and
// the managed DesktopUpdateState.
#include "app/router.h"

namespace norvelta::app {

CommandSpec install_shell_update_command();

}  // namespace norvelta::app
