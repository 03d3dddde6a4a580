// The application side of the start-up benchmark: the real start-up (state,
// scheme, window, setup step, built-in interface) with a probe attached
// through the window hooks, so the exit-on-ready behaviour exists only in
// this benchmark program and never in the application.
//
//   shell_start_bench [--mode=exit|pss]
#include "app/run.h"
#include "window_probe.h"

int main(int argc, char** argv) {
  static bench::Probe probe;
  probe.mode = bench::mode_from_args(argc, argv);
  norvelta::app::ShellOptions options;
  // Never hand over to a copy of the application the user has open.
  options.single_instance = false;
  options.hooks.on_web_view_created.push_back([](const norvelta::app::ShellContext& context) {
    GApplication* application = G_APPLICATION(context.application);
    probe.quit = [application] { g_application_quit(application); };
    bench::watch(context.web_view, &probe);
  });
  return norvelta::app::run_with(std::move(options));
}
