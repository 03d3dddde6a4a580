/*
 * Connects the page's update commands to the updater. A check goes through run_update_operation,
 * which moves the work and the reply to the blocking pool, while the readiness report is answered
 * directly in its handler. update_host adapts the application's services to the callbacks the
 * updater expects, translating between two separate MainWindowLoad enums on the way.
 */
#include "app/update_commands.h"

#include <string>
#include <utility>

#include "base/runtime.h"
#include "desktop_update/desktop_update_state.h"
#include "desktop_update/update_check.h"

namespace norvelta::app {

namespace {

constexpr const char* kStateType = "DesktopUpdateState";

// The switch has no default, so a compiler can warn when an enumerator is added without a mapping.
// A value outside the enum falls through to no_main_window.
desktop_update::MainWindowLoad updater_outcome(MainWindowLoad outcome) {
  switch (outcome) {
    case MainWindowLoad::started: return desktop_update::MainWindowLoad::started;
    case MainWindowLoad::no_main_window: return desktop_update::MainWindowLoad::no_main_window;
    case MainWindowLoad::invalid_url: return desktop_update::MainWindowLoad::invalid_url;
  }
  return desktop_update::MainWindowLoad::no_main_window;
}

}  // namespace

desktop_update::UpdateHost update_host(const AppServices& app) {
  desktop_update::UpdateHost host;
  if (app.load_main_window) {
    // Copies the callable instead of referring to `app`, because the host is captured by
    // operations that may run after the handler has returned.
    host.load_main_window = [load =
                                 app.load_main_window](std::string_view url) -> Result<desktop_update::MainWindowLoad> {
      auto outcome = load(url);
      if (!outcome) return fail(std::move(outcome).error());
      return updater_outcome(*outcome);
    };
  }
  host.run_after = desktop_update::run_detached_after;
  return host;
}

// Takes over `reply` by moving from it, so a caller must not answer through it afterwards.
void run_update_operation(const CommandContext& c, Reply& reply,
                          std::function<Result<desktop_update::UpdateStatus>()> operation) {
  auto work = [reply = std::move(reply), operation = std::move(operation)]() mutable {
    try {
      auto status = operation();
      if (!status) return reply.error(std::move(status.error()));
      reply.value(nlohmann::ordered_json(*status));
    } catch (...) {
      // An exception still gives the page an answer: for check_desktop_updates the text starts
      // with "command check_desktop_updates stopped unexpectedly: ".
      reply.error("command " + reply.command() +
                  " stopped unexpectedly: " + base::describe_failed_job(std::current_exception()));
    }
  };
  if (c.app.runtime) {
    c.app.runtime->post_blocking(std::move(work));
  } else {
    // Without a runtime the operation finishes, and the reply is answered, before this function
    // returns.
    work();
  }
}

CommandSpec check_desktop_updates_command() {
  return CommandSpec{"check_desktop_updates", Runs::task, [](const CommandContext& c, Reply& reply) {
                       auto state = c.state<desktop_update::DesktopUpdateState>(kStateType);
                       if (!state) return reply.error(std::move(state.error()));
                       // The host is built here, while `c` is valid; the operation holds only the
                       // state handle and the host, not the context.
                       run_update_operation(c, reply, [state = std::move(*state), host = update_host(c.app)] {
                         return desktop_update::startup_update(state, host);
                       });
                     }};
}

CommandSpec report_web_renderer_ready_command() {
  return CommandSpec{"report_web_renderer_ready", Runs::sync, [](const CommandContext& c, Reply& reply) {
                       auto state = c.state<desktop_update::DesktopUpdateState>(kStateType);
                       if (!state) return reply.error(std::move(state.error()));
                       // Read after the state lookup, so when both would fail the page hears about
                       // the state.
                       auto release_id = c.args.text("releaseId");
                       if (!release_id) return reply.error(std::move(release_id.error()));
                       auto status = desktop_update::report_web_renderer_ready(**state, *release_id);
                       if (!status) return reply.error(std::move(status.error()));
                       reply.value(nlohmann::ordered_json(*status));
                     }};
}

}  // namespace norvelta::app
