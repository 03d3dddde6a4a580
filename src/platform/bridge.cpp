#include "platform/bridge.h"

#include <sys/random.h>

#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "norvelta/build_config.h"
#include "platform/main_thread.h"

namespace norvelta::platform {

namespace {

constexpr const char* kHandlerName = "norvelta";
constexpr std::string_view kRefusedText = "command bridge refused a call from an untrusted frame";

std::string make_nonce() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return base::hex_lower(bytes, sizeof bytes);
}

// The nonce is made once per process: every window's script and handler
// share it, and nothing outside this process can know it.
const std::string& process_nonce() {
  static const std::string nonce = make_nonce();
  return nonce;
}

std::string json_text(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string envelope(const Result<std::string>& answer) {
  if (answer) {
    std::string out;
    out.reserve(answer->size() + 24);
    out += "{\"ok\":true,\"value\":";
    out += *answer;
    out += '}';
    return out;
  }
  return "{\"ok\":false,\"error\":" + json_text(answer.error()) + "}";
}

// "scheme://host[:port]" of an address, or empty.
std::string origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto rest = uri.substr(scheme_end + 3);
  auto host_end = rest.find_first_of("/?#");
  return std::string(uri.substr(0, scheme_end + 3 + (host_end == std::string_view::npos ? rest.size() : host_end)));
}

// One page call waiting for its answer. It holds the WebKit reply and the
// page's script context; whatever thread answers, the answer is handed to
// the page on the main thread, and a call dropped without an answer is still
// answered so the page's promise never hangs.
class PendingCall {
 public:
  PendingCall(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    if (reply_) answer(envelope(fail("command " + command_ + " was not answered")));
  }

  // The command the call names, for the answer of a call dropped unanswered.
  void set_command(std::string command) { command_ = std::move(command); }

  void answer(std::string text) {
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    if (!reply) return;
    run_on_main_thread([reply, context, text = std::move(text)]() {
      assert_main_thread("the bridge's reply delivery");
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string command_;
};

// One call as the page script sends it: "<nonce>\n<argument JSON>\n<name>".
// JSON text written by JSON.stringify never holds a raw line break, so the
// first two breaks split it exactly and the name may be any text. One string
// crosses into this process faster than an object whose members are then
// fetched one by one.
struct CallMessage {
  std::string_view nonce, args, name;
};

std::optional<CallMessage> split_call(std::string_view text) {
  auto first = text.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find('\n', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return CallMessage{text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)};
}

}  // namespace

struct Bridge::State {
  GWeakRef view;
  std::string nonce;
  std::vector<std::string> origins;
  BridgeDispatch dispatch;

  State() { g_weak_ref_init(&view, nullptr); }
  ~State() { g_weak_ref_clear(&view); }

  bool trusted_page(WebKitWebView* web_view) const {
    const gchar* uri = web_view ? webkit_web_view_get_uri(web_view) : nullptr;
    if (!uri) return false;
    std::string origin = origin_of(uri);
    for (const std::string& allowed : origins) {
      if (origin == allowed) return true;
    }
    return false;
  }
};

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  assert_main_thread("the bridge's message handler");
  auto& state = *static_cast<std::shared_ptr<Bridge::State>*>(data);
  auto call = std::make_unique<PendingCall>(reply, jsc_value_get_context(value));

  std::optional<CallMessage> message;
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  if (text) message = split_call(text);
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&state->view));
  // Only the injected script of a trusted top frame knows the nonce; a frame
  // of another origin, or a page the window was navigated to, runs nothing.
  bool trusted = message && message->nonce == state->nonce && state->trusted_page(view);
  if (view) g_object_unref(view);
  if (!trusted) {
    g_free(text);
    call->answer(envelope(Result<std::string>(std::unexpected(std::string(kRefusedText)))));
    return TRUE;
  }
  std::string name(message->name);
  std::string_view args = message->args;
  call->set_command(name);
  std::shared_ptr<PendingCall> shared(std::move(call));
  // Nothing may unwind into WebKit's C frames. A dispatcher that throws
  // before it took the reply leaves the call to the PendingCall, which
  // answers "command <name> was not answered" when the last handle goes.
  try {
    state->dispatch(name, args, [shared](const Result<std::string>& answer) { shared->answer(envelope(answer)); });
  } catch (...) {
  }
  g_free(text);
  return TRUE;
}

void free_state_handle(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Bridge::State>*>(data); }

}  // namespace

std::vector<std::string> default_bridge_origins() {
  std::vector<std::string> origins = {"norvelta-web://localhost"};
  // Development builds load the interface from the Vite server instead.
  if constexpr (build_config::kDevServer) origins.emplace_back("http://localhost:5173");
  return origins;
}

std::string bridge_script(std::string_view nonce, const std::vector<std::string>& origins) {
  nlohmann::json allowed = nlohmann::json::array();
  for (const auto& o : origins) allowed.push_back(o);
  std::string script = R"JS((() => {
  'use strict';
  const allowed = @ORIGINS@;
  const here = window.location.protocol + '//' + window.location.host;
  if (window.top !== window || !allowed.includes(here)) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.norvelta;
  if (!handler) return;
  const nonce = @NONCE@;
  // Captured now, before any page script can replace them.
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const listeners = new Map();

  function invoke(name, args) {
    let text;
    try {
      text = stringify(args === undefined || args === null ? {} : args);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    if (typeof text !== 'string') text = '{}';
    return post(nonce + '\n' + text + '\n' + String(name)).then((reply) => {
      const envelope = parse(reply);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    }, (error) => {
      throw String(error && error.message ? error.message : error);
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = (payload) => handler({ event: name, payload });
    set.add(entry);
    return Promise.resolve(() => { set.delete(entry); });
  }

  function emit(n, event, payloadText) {
    if (n !== nonce) return false;
    const set = listeners.get(event);
    if (!set) return true;
    let payload = null;
    try { payload = parse(payloadText); } catch (e) { payload = null; }
    for (const entry of Array.from(set)) {
      try { entry(payload); } catch (e) { setTimeout(() => { throw e; }, 0); }
    }
    return true;
  }

  Object.defineProperty(window, '__NORVELTA_EMIT__', { value: emit, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__NORVELTA__', {
    value: Object.freeze({ desktop: true, version: 1, invoke, listen }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
  auto replace = [&](std::string_view key, const std::string& with) {
    auto at = script.find(key);
    script.replace(at, key.size(), with);
  };
  replace("@ORIGINS@", allowed.dump());
  replace("@NONCE@", json_text(nonce));
  return script;
}

Bridge::~Bridge() = default;

const std::string& Bridge::nonce() const { return state_->nonce; }

void Bridge::emit(std::string_view event, std::string payload_json) {
  run_on_main_thread([state = state_, event = std::string(event), payload = std::move(payload_json)]() {
    assert_main_thread("the bridge's event delivery");
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&state->view));
    if (!view) return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "n", g_variant_new_string(state->nonce.c_str()));
    g_variant_builder_add(&builder, "{sv}", "e", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "p", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(
        view, "return typeof __NORVELTA_EMIT__ === 'function' ? __NORVELTA_EMIT__(n, e, p) : false;", -1,
        g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          assert_main_thread("the bridge's event completion");
          // A page that is loading or gone simply misses the event.
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
        },
        nullptr);
    g_object_unref(view);
  });
}

std::shared_ptr<Bridge> attach_bridge(WebKitWebView* view, WebKitUserContentManager* manager, BridgeDispatch dispatch,
                                      std::vector<std::string> origins) {
  assert_main_thread("attach_bridge");
  auto state = std::make_shared<Bridge::State>();
  g_weak_ref_set(&state->view, view);
  state->nonce = process_nonce();
  state->origins = std::move(origins);
  state->dispatch = std::move(dispatch);

  std::vector<std::string> patterns;
  patterns.reserve(state->origins.size());
  for (const auto& o : state->origins) patterns.push_back(o + "/*");
  std::vector<const gchar*> allow;
  allow.reserve(patterns.size() + 1);
  for (const auto& p : patterns) allow.push_back(p.c_str());
  allow.push_back(nullptr);
  std::string source = bridge_script(state->nonce, state->origins);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
  g_signal_connect_data(manager, "script-message-with-reply-received::norvelta", G_CALLBACK(on_script_message),
                        new std::shared_ptr<Bridge::State>(state), free_state_handle, GConnectFlags(0));

  auto bridge = std::shared_ptr<Bridge>(new Bridge());
  bridge->state_ = std::move(state);
  return bridge;
}

}  // namespace norvelta::platform
