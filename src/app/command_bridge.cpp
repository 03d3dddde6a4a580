#include "app/command_bridge.h"

#include <webkit2/webkit2.h>

#include "app/command_table.h"
#include "app/main_window.h"
#include "base/paths.h"
#include "base/runtime.h"
#include "platform/main_thread.h"

namespace norvelta::app {

std::shared_ptr<CommandBridge> CommandBridge::attach(const ShellContext& context, base::Runtime& runtime,
                                                     std::vector<CommandSpec> extra) {
  platform::assert_main_thread("CommandBridge::attach");
  auto self = std::make_shared<CommandBridge>();
  // The router emits through the bridge, which exists only after the router;
  // the weak slot closes that loop without a reference cycle.
  auto bridge_slot = std::make_shared<std::weak_ptr<platform::Bridge>>();

  AppServices app;
  app.runtime = &runtime;
  app.opener = context.opener;
  app.home_folder = [] { return base::home_folder(); };
  app.sign_in_port = context.sign_in_port;
  app.emit = [bridge_slot](std::string_view event, std::string payload) {
    if (auto bridge = bridge_slot->lock()) bridge->emit(event, std::move(payload));
  };
  // The request holds the application only weakly: the quit may come from
  // a worker thread, which must neither drop the last reference of a GTK
  // object nor call into GTK (g_main_context_invoke would do the latter
  // whenever no thread owns the main context at that moment).
  GtkApplication* application = context.application;
  std::shared_ptr<GWeakRef> weak_application(new GWeakRef, [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    delete ref;
  });
  g_weak_ref_init(weak_application.get(), application);
  app.quit = [weak_application] {
    platform::run_on_main_thread([weak_application] {
      platform::assert_main_thread("the application's quit");
      auto* running = static_cast<GApplication*>(g_weak_ref_get(weak_application.get()));
      if (!running) return;
      g_application_quit(running);
      g_object_unref(running);
    });
  };
  if (context.application) app.load_main_window = main_window_loader(context.application);
  auto table = command_table();
  for (auto& spec : extra) table.push_back(std::move(spec));
  self->router_ = std::make_shared<Router>(std::move(app), context.states, std::move(table));

  std::weak_ptr<Router> router = self->router_;
  self->bridge_ =
      platform::attach_bridge(context.web_view, context.content_manager,
                              [router](std::string_view name, std::string_view args, platform::BridgeReply reply) {
                                if (auto r = router.lock()) {
                                  r->dispatch(name, args, std::move(reply));
                                } else {
                                  reply(fail(unanswered_text(name)));
                                }
                              });
  *bridge_slot = self->bridge_;
  return self;
}

}  // namespace norvelta::app
