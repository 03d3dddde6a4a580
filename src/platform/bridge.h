#pragma once
// The page bridge: how the interface in the web view calls native commands
// and receives events.
//
// Page side (defined by a user script injected at document start into the
// TOP FRAME of the allowed origins only, before any page script runs):
//
//   window.__NORVELTA__ : frozen, non-writable, non-configurable object
//     .desktop === true                  the desktop-shell flag
//     .version === 1
//     .invoke(name, args?) -> Promise    args: a plain object (missing or
//                                        null = {}), sent as JSON text, so
//                                        `undefined` properties vanish.
//         resolves with the command's JSON result (parsed; null for commands
//         without a result); rejects with the exact error text as a PLAIN
//         STRING (not an Error, so there is no "Error: " prefix).
//     .listen(event, handler) -> Promise<unlisten>
//         handler receives { event, payload } (payload parsed from JSON, null
//         for events without one); unlisten() removes it and may be called
//         more than once. A throwing handler does not stop the others.
//
//   In an ordinary browser, in iframes and on other origins the object is
//   absent, which is how the interface tells it is not in the desktop shell.
//
// Transport: window.webkit.messageHandlers.norvelta.postMessage(text), one
// string "<nonce>\n<argument JSON text>\n<command name>" with the
// per-process random nonce (known only to the injected script's closure).
// The argument text is JSON.stringify's, which holds no raw line break. The
// reply is
// always a string envelope, {"ok":true,"value":<json>} or
// {"ok":false,"error":"<text>"}, which the script unpacks. A message without
// the nonce (from a frame of another origin, say) runs nothing and is
// answered "command bridge refused a call from an untrusted frame", as is
// any message that is not such a string. Events
// are delivered with webkit_web_view_call_async_javascript_function into the
// injected script's emitter, again with the nonce.
//
// Every call is answered exactly once; a dispatcher that drops its reply
// without answering is answered by the router ("command <name> was not
// answered").
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "base/result.h"

namespace norvelta::platform {

// Answers one call: the result's JSON text or the error text. Callable from
// any thread, once.
using BridgeReply = std::move_only_function<void(Result<std::string>)>;

// Runs one call on the main thread: command name, argument JSON text, reply.
using BridgeDispatch = std::function<void(std::string_view name, std::string_view args_json, BridgeReply reply)>;

// The page origins ("scheme://host[:port]") that get the bridge:
// norvelta-web://localhost, plus http://localhost:5173 in builds configured
// with the development server (CMake option NORVELTA_DEV_SERVER).
std::vector<std::string> default_bridge_origins();

class Bridge {
 public:
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Sends an event to the current page. Callable from any thread; the call
  // into the page is made on the main thread. Dropped when the view is gone.
  void emit(std::string_view event, std::string payload_json);

  // The nonce the page script holds (tests use it to prove that only the
  // right frame can call).
  const std::string& nonce() const;

  struct State;

 private:
  friend std::shared_ptr<Bridge> attach_bridge(WebKitWebView*, WebKitUserContentManager*, BridgeDispatch,
                                               std::vector<std::string>);
  Bridge() = default;
  std::shared_ptr<State> state_;
};

// Installs the bridge on `view` (whose user content manager is `manager`):
// registers the "norvelta" script message handler with reply and adds the
// user script. Main thread only; call before the first page loads. The
// bridge stays active as long as the view lives; the returned handle is for
// emitting events.
std::shared_ptr<Bridge> attach_bridge(WebKitWebView* view, WebKitUserContentManager* manager, BridgeDispatch dispatch,
                                      std::vector<std::string> origins = default_bridge_origins());

// The user script source for a nonce and origins (exposed for tests and the
// benchmark).
std::string bridge_script(std::string_view nonce, const std::vector<std::string>& origins);

}  // namespace norvelta::platform
