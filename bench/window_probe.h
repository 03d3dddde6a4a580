#pragma once
// Shared by the start-up benchmark's two programs (the application and the
// bare WebKitGTK window it is compared with), so both detect "ready" and
// measure memory the same way.
//
// Ready: the main frame finished loading and two animation frames later
// #root shows content. Then, by mode:
//   exit  - quit at once (hyperfine times the whole start);
//   pss   - wait 3 s, print "pss_kib <n>" (summed proportional set size of
//           this process and every descendant, WebKit's helpers included)
//           and quit.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace bench {

inline long pss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  std::string unit;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

inline long tree_pss_kib(int root) {
  std::multimap<int, int> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    children.emplace(parent, std::stoi(name));
  }
  long total = 0;
  std::vector<int> queue{root};
  while (!queue.empty()) {
    int pid = queue.back();
    queue.pop_back();
    total += pss_kib(pid);
    auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) queue.push_back(it->second);
  }
  return total;
}

struct Probe {
  std::string mode = "exit";
  std::function<void()> quit;
  bool fired = false;
};

inline void on_ready(Probe* probe) {
  if (probe->mode == "pss") {
    g_timeout_add_seconds(
        3,
        +[](gpointer data) -> gboolean {
          auto* probe = static_cast<Probe*>(data);
          std::printf("pss_kib %ld\n", tree_pss_kib(getpid()));
          std::fflush(stdout);
          probe->quit();
          return G_SOURCE_REMOVE;
        },
        probe);
  } else {
    probe->quit();
  }
}

inline void check_rendered(WebKitWebView* view, Probe* probe) {
  webkit_web_view_call_async_javascript_function(
      view,
      "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
      "const root = document.getElementById('root');"
      "return !!root && root.textContent.trim().length > 0;",
      -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* probe = static_cast<Probe*>(data);
        auto* view = WEBKIT_WEB_VIEW(source);
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view, result, nullptr);
        bool shown = value && jsc_value_to_boolean(value);
        if (value) g_object_unref(value);
        if (shown) {
          on_ready(probe);
        } else {
          g_timeout_add(
              5,
              +[](gpointer data) -> gboolean {
                auto* pair = static_cast<std::pair<WebKitWebView*, Probe*>*>(data);
                check_rendered(pair->first, pair->second);
                delete pair;
                return G_SOURCE_REMOVE;
              },
              new std::pair<WebKitWebView*, Probe*>(view, probe));
        }
      },
      probe);
}

// Watches `view` and runs the probe once its first page has rendered.
inline void watch(WebKitWebView* view, Probe* probe) {
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     auto* probe = static_cast<Probe*>(data);
                     if (event != WEBKIT_LOAD_FINISHED || probe->fired) return;
                     probe->fired = true;
                     check_rendered(view, probe);
                   }),
                   probe);
}

inline std::string mode_from_args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--mode=", 0) == 0) return arg.substr(7);
  }
  return "exit";
}

}  // namespace bench
