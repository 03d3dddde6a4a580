// The application's real start-up, up to the first rows of the library,
// with a stored session: the window, the built-in interface, the provider's
// script through the relay, the server check and the scan. A script of this
// program (never of the application) is added to the page before the
// interface loads and notes when each phase ends, in wall-clock
// milliseconds:
//   navigation  the window's first page starts loading (the page's time origin)
//   script      the interface's script has run (it writes its start text)
//   provider    the provider's script, loaded through the relay, has loaded
//               and restored the session
//   frame       the server check answered and the frame is shown; the
//               script then chooses "My skills", as a user would at once
//   rows        the library's first rows are in the page (the scan answered)
//   painted     a frame with those rows was painted
//
//   startup_phases_bench --sign-in   signs in through the default browser
//                                    (the stand-ins' fake one) and quits,
//                                    leaving the session stored
//   startup_phases_bench             prints "start_ms <n>" (the time this
//                                    program's main began) and "marks <json>"
//                                    once the rows were painted, then quits
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/run.h"

namespace {

constexpr const char* kMarks = R"js((() => {
  if (window.top !== window) return;
  const marks = { navigation: performance.timeOrigin };
  Object.defineProperty(window, '__startupMarks', { value: marks });
  const now = () => performance.timeOrigin + performance.now();
  const library = () => [...document.querySelectorAll('button')].find((b) =>
    (b.getAttribute('aria-label') || b.textContent.trim()) === 'My skills');
  const check = () => {
    const root = document.getElementById('root');
    if (!marks.script && root && root.textContent.trim() !== '') marks.script = now();
    if (!marks.provider && window.Clerk && window.Clerk.loaded) marks.provider = now();
    if (!marks.frame) {
      const button = library();
      if (button) {
        marks.frame = now();
        if (!marks.provider) marks.provider = marks.frame;
        button.click();
      }
    }
    if (marks.frame && !marks.rows && document.querySelector('#root main .text-title')) {
      marks.rows = now();
      requestAnimationFrame(() => setTimeout(() => { marks.painted = now(); }, 0));
    }
  };
  const observer = new MutationObserver(check);
  const start = () => observer.observe(document.documentElement, { subtree: true, childList: true, characterData: true });
  if (document.documentElement) start(); else document.addEventListener('readystatechange', start, { once: true });
})();)js";

double epoch_ms() { return static_cast<double>(g_get_real_time()) / 1000.0; }

struct Run {
  bool sign_in = false;
  bool done = false;
  WebKitWebView* view = nullptr;
  GApplication* application = nullptr;
  int polls = 0;
};

Run run;

// Runs `script` in the page and hands its string result to `then` (empty on
// failure).
void ask(const char* script, void (*then)(const std::string&)) {
  webkit_web_view_call_async_javascript_function(
      run.view, script, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        std::string text;
        if (value && jsc_value_is_string(value)) {
          char* s = jsc_value_to_string(value);
          text = s ? s : "";
          g_free(s);
        }
        if (value) g_object_unref(value);
        reinterpret_cast<void (*)(const std::string&)>(data)(text);
      },
      reinterpret_cast<gpointer>(then));
}

void poll();

void again() {
  if (++run.polls > 3000) {  // about five minutes
    std::fprintf(stderr, "startup_phases_bench: no library rows in time\n");
    g_application_quit(run.application);
    return;
  }
  g_timeout_add(
      100,
      +[](gpointer) -> gboolean {
        poll();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void poll() {
  if (run.sign_in) {
    // Press the sign-in button while it shows; done once the frame shows and
    // the session had a moment to be stored.
    ask(R"js(
      const marks = window.__startupMarks || {};
      if (marks.frame) return 'signed-in';
      if (window.__polls === undefined) window.__polls = 0;
      if (++window.__polls % 50 === 0) return 'page: ' + document.body.innerText.slice(0, 200);
      const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Sign in with default browser');
      if (b && !window.__pressed) { window.__pressed = true; b.click(); }
      return '';)js",
        [](const std::string& text) {
          if (text.rfind("page: ", 0) == 0) std::fprintf(stderr, "%s\n", text.c_str());
          if (text != "signed-in") return again();
          g_timeout_add(
              1500,
              +[](gpointer) -> gboolean {
                g_application_quit(run.application);
                return G_SOURCE_REMOVE;
              },
              nullptr);
        });
    return;
  }
  ask("const m = window.__startupMarks; return m && m.painted ? JSON.stringify(m) : '';", [](const std::string& text) {
    if (text.empty()) return again();
    std::printf("marks %s\n", text.c_str());
    std::fflush(stdout);
    g_application_quit(run.application);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const double start = epoch_ms();
  run.sign_in = argc > 1 && std::strcmp(argv[1], "--sign-in") == 0;
  norvelta::app::ShellOptions options;
  options.single_instance = false;
  options.application_id = "app.norvelta.desktop.startup-phases-bench";
  options.hooks.on_web_view_created.push_back([](const norvelta::app::ShellContext& context) {
    run.view = context.web_view;
    run.application = G_APPLICATION(context.application);
    WebKitUserScript* script = webkit_user_script_new(kMarks, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(context.content_manager, script);
    webkit_user_script_unref(script);
    again();
  });
  int status = norvelta::app::run_with(std::move(options));
  if (!run.sign_in) std::printf("start_ms %.1f\n", start);
  return status;
}
