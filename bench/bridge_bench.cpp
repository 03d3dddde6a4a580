// Cost of the command bridge in the real application window (the shell with
// its built-in interface, the router and the page bridge), against a probe
// window: a bare WebKitGTK view whose bare script message handler with reply
// echoes the same payloads on the main thread (the least any bridge costs).
//   1. 3,000 sequential awaited calls of a no-op command vs. the probe;
//   2. 3,000 calls of a command answering 1 MiB vs. the probe answering 1 MiB;
//   3. the 99th percentile of no-op calls while scan_skills walks 10,000
//      skills, vs. the probe's mean.
// Goals: (1) <= 1.5x, (2) <= 1.2x, (3) <= 5x.
//
// Timing is taken natively: the page's performance.now() is coarsened to
// 1 ms, far above the cost of one call. Each page loop awaits one call after
// the other and does nothing in between, so the time between two consecutive
// arrivals of a call on the native side is exactly one round trip (answer
// to the page, the page's continuation, the next message to the native side).
//
// A 1 ms main-loop ticker runs throughout and reports how late it fired: a
// main thread that waited on work during the scan would show up there.
//
// The two benchmark commands exist only in this executable's router.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_bridge.h"
#include "app/run.h"
#include "app/web_scheme.h"
#include "base/runtime.h"
#include "platform/opener.h"
#include "support/recording_platform.h"

using namespace norvelta;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kMiB(1 << 20, 'x');
constexpr int kCalls = 3000;
constexpr int kWarmUp = 50;

// Arrival times of one phase's calls, from whichever thread saw them.
struct Arrivals {
  std::mutex mutex;
  std::vector<Clock::time_point> times;
  void add() {
    auto now = Clock::now();
    std::lock_guard lock(mutex);
    times.push_back(now);
  }
  void clear() {
    std::lock_guard lock(mutex);
    times.clear();
  }
  // Round trips in milliseconds, without the warm-up calls.
  std::vector<double> round_trips(int skip) {
    std::lock_guard lock(mutex);
    std::vector<double> out;
    for (std::size_t i = static_cast<std::size_t>(skip) + 1; i < times.size(); ++i) {
      out.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    }
    return out;
  }
};

Arrivals arrivals;
// Set while the probe should tell its page loop to stop.
std::atomic<bool> stop_probe{false};

double mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / v.size();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * p))];
}

// The probe's handler: answers at once on the main thread.
gboolean on_probe(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  arrivals.add();
  gchar* text = jsc_value_to_string(value);
  bool big = text && std::string(text) == "big";
  g_free(text);
  const char* small = stop_probe.load() ? "stop" : "ok";
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), big ? kMiB.c_str() : small);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

template <class F>
bool pump_until(F done, std::chrono::seconds limit = std::chrono::seconds(600)) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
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
          o->text = std::string("ERROR: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        o->done = true;
      },
      &out);
  if (!pump_until([&] { return out.done; })) return "ERROR: timed out";
  return out.text;
}

// Runs `body` (an async function body) and answers the round trips it made.
std::vector<double> phase(WebKitWebView* view, const std::string& body) {
  arrivals.clear();
  std::string out = run_js(view, body);
  if (out.starts_with("ERROR")) {
    std::fprintf(stderr, "benchmark page failed: %s\n", out.c_str());
    std::exit(1);
  }
  return arrivals.round_trips(kWarmUp);
}

std::string loop(const std::string& call) {
  return "for (let i = 0; i < " + std::to_string(kCalls + kWarmUp + 1) + "; i++) await " + call + "; return 'ok';";
}

// How late a 1 ms main-loop ticker fires, per phase.
struct Ticker {
  Clock::time_point last = Clock::now();
  std::vector<double> lateness;
  static gboolean tick(gpointer data) {
    auto* self = static_cast<Ticker*>(data);
    auto now = Clock::now();
    self->lateness.push_back(std::chrono::duration<double, std::milli>(now - self->last).count() - 1.0);
    self->last = now;
    return G_SOURCE_CONTINUE;
  }
  void reset() {
    lateness.clear();
    last = Clock::now();
  }
};

void make_skills(const fs::path& home, int count) {
  for (int i = 0; i < count; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "skill-%05d", i);
    fs::create_directories(home / ".agents/skills" / key);
    std::ofstream(home / ".agents/skills" / key / "SKILL.md")
        << "---\nname: " << key << "\ndescription: Benchmark skill " << i << "\n---\nBody\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);

  // Everything the window and the scan touch lives in a temporary folder.
  // WebKit's helper processes read these variables, hence setenv.
  char pattern[] = "/tmp/bridge-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  fs::path temp = pattern;
  fs::path home = temp / "home";
  make_skills(home, 10000);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (temp / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);

  base::Runtime runtime;
  platform::RecordingOpener opener;
  std::shared_ptr<app::CommandBridge> commands;
  app::ShellOptions options;
  options.opener = &opener;
  options.single_instance = false;
  options.application_id = "app.norvelta.desktop.bench";
  options.hooks.on_web_view_created.push_back([&](const app::ShellContext& context) {
    std::vector<app::CommandSpec> extra;
    extra.push_back({"bench_noop", app::Runs::task, [](const app::CommandContext&, app::Reply& reply) {
                       arrivals.add();
                       reply.null();
                     }});
    extra.push_back({"bench_mib", app::Runs::task, [](const app::CommandContext&, app::Reply& reply) {
                       arrivals.add();
                       reply(app::CommandAnswer("\"" + kMiB + "\""));
                     }});
    commands = app::CommandBridge::attach(context, runtime, std::move(extra));
  });
  auto shell = app::Shell::create(std::move(options));
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().c_str());
    return 1;
  }
  if (!(*shell)->open_window()) return 1;
  WebKitWebView* view = (*shell)->context().web_view;
  pump_until([&] {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && uri == app::kEntryUrl && !webkit_web_view_is_loading(view);
  });

  // The probe window.
  WebKitUserContentManager* probe_manager = webkit_user_content_manager_new();
  auto* probe_view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", probe_manager, nullptr));
  webkit_user_content_manager_register_script_message_handler_with_reply(probe_manager, "probe", nullptr);
  g_signal_connect(probe_manager, "script-message-with-reply-received::probe", G_CALLBACK(on_probe), nullptr);
  GtkWidget* probe_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(probe_window), 1060, 760);
  gtk_container_add(GTK_CONTAINER(probe_window), GTK_WIDGET(probe_view));
  gtk_widget_show_all(probe_window);
  webkit_web_view_load_html(probe_view, "<!doctype html><html><body>probe</body></html>", "http://localhost/");
  pump_until([&] { return !webkit_web_view_is_loading(probe_view); });

  // Let the interface settle (its first commands, fonts, layout).
  for (auto end = Clock::now() + std::chrono::seconds(2); Clock::now() < end;) g_main_context_iteration(nullptr, FALSE);

  Ticker ticker;
  g_timeout_add(1, &Ticker::tick, &ticker);

  const std::string probe_call = "window.webkit.messageHandlers.probe.postMessage";
  auto probe_small = phase(probe_view, loop(probe_call + "('ping')"));
  auto noop = phase(view, loop("window.__NORVELTA__.invoke('bench_noop')"));
  auto probe_big = phase(probe_view, loop(probe_call + "('big')"));
  auto big = phase(view, loop("window.__NORVELTA__.invoke('bench_mib')"));
  auto idle_late = ticker.lateness;

  // No-op calls while forced scans of 10,000 skills run, one after another.
  ticker.reset();
  std::string scans_out;
  auto during = phase(view, R"JS(
    const invoke = window.__NORVELTA__.invoke;
    for (let i = 0; i < 51; i++) await invoke('bench_noop');
    let scans = 0, skills = -1;
    for (; scans < 3; scans++) {
      let done = false;
      invoke('scan_skills', {force: true}).then((r) => { skills = r.skills.length; done = true; },
                                                (e) => { skills = String(e); done = true; });
      while (!done) await invoke('bench_noop');
    }
    return 'ok';
  )JS");
  auto scan_late = ticker.lateness;

  // For comparison: the probe's own calls while the same scans run, started
  // natively (their answers never reach a page). This is what the machine's
  // load and the scan's threads alone do to a bare message handler.
  std::vector<double> probe_during;
  for (int scan = 0; scan < 3; ++scan) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    commands->router().dispatch("scan_skills", R"({"force":true})", [done](app::CommandAnswer) { done->store(true); });
    stop_probe = false;
    arrivals.clear();
    // The probe's loop ends on the first answer after the scan finished.
    guint watcher = g_timeout_add(
        1,
        [](gpointer data) -> gboolean {
          if (!static_cast<std::atomic<bool>*>(data)->load()) return G_SOURCE_CONTINUE;
          stop_probe = true;
          return G_SOURCE_REMOVE;
        },
        done.get());
    run_js(probe_view, "while ((await " + probe_call + "('ping')) !== 'stop'); return 'ok';");
    pump_until([&] { return done->load(); });
    (void)watcher;
    auto trips = arrivals.round_trips(0);
    probe_during.insert(probe_during.end(), trips.begin(), trips.end());
  }
  std::string skills =
      run_js(view, "return String((await window.__NORVELTA__.invoke('scan_skills', {force: false})).skills.length);");

  double p_small = mean(probe_small), p_big = mean(probe_big);
  std::printf("no-op call        %8.3f ms mean   probe %8.3f ms   ratio %.2f (goal <= 1.5)\n", mean(noop), p_small,
              mean(noop) / p_small);
  std::printf("1 MiB answer      %8.3f ms mean   probe %8.3f ms   ratio %.2f (goal <= 1.2)\n", mean(big), p_big,
              mean(big) / p_big);
  std::printf(
      "no-op during scan p99 %8.3f ms (%zu calls, 3 scans of %s skills)   ratio to probe mean %.2f (goal <= 5)\n",
      percentile(during, 0.99), during.size(), skills.c_str(), percentile(during, 0.99) / p_small);
  std::printf("  no-op p50/p99 without a scan %.3f/%.3f ms, during a scan %.3f/%.3f ms, slowest %.3f ms\n",
              percentile(noop, 0.5), percentile(noop, 0.99), percentile(during, 0.5), percentile(during, 0.99),
              percentile(during, 1.0));
  std::printf("  probe p50/p99 during a scan (no page on our side): %.3f/%.3f ms over %zu calls\n",
              percentile(probe_during, 0.5), percentile(probe_during, 0.99), probe_during.size());
  std::printf("  main loop 1 ms ticker lateness p99/max: without a scan %.3f/%.3f ms, during scans %.3f/%.3f ms\n",
              percentile(idle_late, 0.99), percentile(idle_late, 1.0), percentile(scan_late, 0.99),
              percentile(scan_late, 1.0));

  gtk_widget_destroy(probe_window);
  g_object_unref(probe_manager);
  commands.reset();
  shell->reset();
  runtime.shutdown();
  std::error_code ec;
  fs::remove_all(temp, ec);
  return 0;
}
