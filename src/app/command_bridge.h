#pragma once
// Connects the page bridge of the main web view to the command router: the
// one place where the WebKit side (platform/bridge.h) meets the command
// table. The shell installs it from its on_web_view_created hook.
#include <memory>
#include <vector>

#include "app/router.h"
#include "app/run.h"
#include "platform/bridge.h"

namespace norvelta::base {
class Runtime;
}

namespace norvelta::app {

class CommandBridge {
 public:
  // Builds the router from the command table (plus `extra` commands, which
  // only benchmarks and tests pass) over the context's managed state and
  // opener, and attaches the bridge to the context's web view. Events that
  // commands emit go to that view. Main thread only.
  static std::shared_ptr<CommandBridge> attach(const ShellContext& context, base::Runtime& runtime,
                                               std::vector<CommandSpec> extra = {});

  Router& router() { return *router_; }
  platform::Bridge& bridge() { return *bridge_; }

 private:
  std::shared_ptr<Router> router_;
  std::shared_ptr<platform::Bridge> bridge_;
};

}  // namespace norvelta::app
