#pragma once
// The updater's commands that check for updates and confirm a freshly
// activated web bundle. Both reach the managed DesktopUpdateState.
#include "app/router.h"
#include "desktop_update/web_activation.h"

namespace norvelta::app {

// check_desktop_updates: a task, no page keys; answers the UpdateStatus.
CommandSpec check_desktop_updates_command();
// report_web_renderer_ready: synchronous, key `releaseId`; answers the
// UpdateStatus.
CommandSpec report_web_renderer_ready_command();

// What the updater needs of the running application, from the command
// services: loading the main window and the readiness watchdog's timer.
desktop_update::UpdateHost update_host(const AppServices& app);

}  // namespace norvelta::app
