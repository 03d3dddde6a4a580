#pragma once
// The updater's commands that check for updates and confirm a freshly
// activated web bundle. Both reach the managed DesktopUpdateState.
#include <functional>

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

// Runs an updater operation and answers its UpdateStatus. An operation
// holds the updater's operation lock across network and disk waits, so it
// runs on the blocking pool (inline where there is no runtime) and never
// occupies a thread that quick commands need.
void run_update_operation(const CommandContext& c, Reply& reply,
                          std::function<Result<desktop_update::UpdateStatus>()> operation);

}  // namespace norvelta::app
