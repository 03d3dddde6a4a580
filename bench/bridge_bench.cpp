// Cost of the command bridge in a real WebKitGTK view, against a probe that
// echoes through a bare script message handler with reply (the least any
// bridge can cost):
//   1. 3,000 sequential awaited calls of a no-op command vs. the probe;
//   2. 3,000 calls of a command answering 1 MiB vs. the probe answering 1 MiB;
//   3. the 99th percentile of no-op calls while scan_skills walks 10,000
//      skills, vs. the probe's mean.
// Goals: (1) <= 2x, (2) <= 1.5x, (3) <= 5x.
//
// The two benchmark commands exist only in this executable's router.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "app/router.h"
#include "base/env.h"
#include "base/runtime.h"
#include "platform/bridge.h"
#include "server/server_state.h"
#include "skills/skill_index.h"

using namespace norvelta;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kMiB(1 << 20, 'x');

void serve(WebKitURISchemeRequest* request, gpointer) {
  static const char* page = "<!doctype html><html><body>bench</body></html>";
  GInputStream* stream = g_memory_input_stream_new_from_data(page, -1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
  g_object_unref(stream);
}

// The probe: a bare handler that answers at once on the main thread.
gboolean on_probe(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  gchar* text = jsc_value_to_string(value);
  bool big = text && std::string(text) == "big";
  g_free(text);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), big ? kMiB.c_str() : "ok");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

template <class F>
void pump_until(F done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

std::string run_js(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::string text;
  } out;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v) {
          gchar* s = jsc_value_to_string(v);
          o->text = s ? s : "";
          g_free(s);
          g_object_unref(v);
        } else {
          o->text = std::string("{\"error\":") + json(error ? error->message : "?").dump() + "}";
          g_clear_error(&error);
        }
        o->done = true;
      },
      &out);
  pump_until([&] { return out.done; });
  return out.text;
}

constexpr const char* kHelpers = R"JS(
const N = 3000;
const probe = (m) => window.webkit.messageHandlers.probe.postMessage(m);
const invoke = window.__NORVELTA__.invoke;
async function timed(fn) {
  const times = [];
  for (let i = 0; i < 50; i++) await fn();  // warm-up
  for (let i = 0; i < N; i++) { const t = performance.now(); await fn(); times.push(performance.now() - t); }
  return times.reduce((a, b) => a + b, 0) / times.length;
}
)JS";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);

  char pattern[] = "/tmp/bridge-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  fs::path home = pattern;
  for (int i = 0; i < 10000; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "skill-%05d", i);
    fs::create_directories(home / ".agents/skills" / key);
    std::ofstream(home / ".agents/skills" / key / "SKILL.md")
        << "---\nname: " << key << "\ndescription: Benchmark skill " << i << "\n---\nBody\n";
  }
  base::MapEnvironment env({{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}});
  base::ScopedEnvironment scoped(env);

  base::Runtime runtime;
  auto states = std::make_shared<app::StateRegistry>();
  (void)states->manage(std::make_shared<server::ServerState>());
  (void)states->manage(std::make_shared<skills::SkillIndexState>());
  app::AppServices services;
  services.runtime = &runtime;
  std::vector<app::CommandSpec> table = app::command_table();
  table.push_back({"bench_noop", app::Runs::task, [](const app::CommandContext&, app::Reply& reply) { reply.null(); }});
  table.push_back({"bench_mib", app::Runs::task, [](const app::CommandContext&, app::Reply& reply) {
                     reply(app::CommandAnswer("\"" + kMiB + "\""));
                   }});
  app::Router router(std::move(services), states, std::move(table));

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "norvelta-web", serve, nullptr, nullptr);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "probe", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::probe", G_CALLBACK(on_probe), nullptr);
  auto bridge = platform::attach_bridge(view, manager,
                                        [&router](std::string_view name, std::string_view args,
                                                  platform::BridgeReply reply) {
                                          router.dispatch(name, args, std::move(reply));
                                        });
  webkit_web_view_load_uri(view, "norvelta-web://localhost/index.html");
  pump_until([&] { return !webkit_web_view_is_loading(view); });

  json r = json::parse(run_js(view, std::string(kHelpers) + R"JS(
const probeSmall = await timed(() => probe('ping'));
const noop = await timed(() => invoke('bench_noop'));
const probeBig = await timed(() => probe('big'));
const big = await timed(() => invoke('bench_mib'));
// No-op calls while forced scans of 10,000 skills run, one after another.
const during = [];
let scans = 0;
while (during.length < 2000 && scans < 20) {
  let done = false;
  invoke('scan_skills', {force: true}).then(() => { done = true; }, () => { done = true; });
  scans++;
  while (!done) { const t = performance.now(); await invoke('bench_noop'); during.push(performance.now() - t); }
}
during.sort((a, b) => a - b);
const p99 = during[Math.min(during.length - 1, Math.floor(during.length * 0.99))];
const slow = during.filter((t) => t > 1).length;
return JSON.stringify({probeSmall, noop, probeBig, big, p99, samples: during.length, scans, slow,
                       max: during[during.length - 1]});
)JS"), nullptr, false);
  if (r.is_discarded() || r.contains("error")) {
    std::fprintf(stderr, "benchmark failed: %s\n", r.dump().c_str());
    return 1;
  }
  double probe_small = r["probeSmall"], noop = r["noop"], probe_big = r["probeBig"], big = r["big"], p99 = r["p99"];
  std::printf("no-op call       %8.3f ms mean   probe %8.3f ms   ratio %.2f (goal <= 2)\n", noop, probe_small,
              noop / probe_small);
  std::printf("1 MiB answer     %8.3f ms mean   probe %8.3f ms   ratio %.2f (goal <= 1.5)\n", big, probe_big,
              big / probe_big);
  std::printf("no-op during scan p99 %8.3f ms (%d samples, %d scans)   ratio to probe mean %.2f (goal <= 5)\n", p99,
              r["samples"].get<int>(), r["scans"].get<int>(), p99 / probe_small);
  std::printf("  (page timer resolution is coarse: %d samples above 1 ms, slowest %.3f ms)\n", r["slow"].get<int>(),
              r["max"].get<double>());
  gtk_widget_destroy(window);
  fs::remove_all(home);
  return 0;
}
