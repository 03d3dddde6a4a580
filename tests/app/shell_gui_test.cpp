// The real window, started inside the test process under a virtual X
// server: it shows the built-in interface at the scheme's entry address,
// under its content security policy, and keeps the page at its origin.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/run.h"
#include "app/web_scheme.h"
#include "norvelta/build_config.h"
#include "platform/opener.h"
#include "platform/web_window.h"
#include "support/shell_window.h"

namespace norvelta::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::spin_until;

// Collects every content security policy violation from the first moment
// of every page, before the page's own scripts run.
// It also keeps every text that #root showed, since the start text lasts
// only until the interface's first render replaces it, and the root
// element's classes at the moment the parser added #root, which is before
// the interface's script runs.
constexpr const char* kViolationRecorder = R"js(
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
  window.__rootTexts = [];
  window.__classesAtRoot = null;
  new MutationObserver((records) => {
    for (const record of records) {
      if (record.target.id === 'root') window.__rootTexts.push(record.target.textContent);
      for (const node of record.addedNodes) {
        if (node.id === 'root' && window.__classesAtRoot === null) {
          window.__classesAtRoot = document.documentElement.className;
        }
      }
    }
  }).observe(document, {childList: true, subtree: true, characterData: true});
)js";

class ShellWindow : public test_support::ShellWindowSuite {
 protected:
  static void SetUpTestSuite() {
    use_private_folders("shell-gui");
    ShellOptions options;
    options.hooks.on_web_view_created.push_back([](const ShellContext& context) {
      WebKitUserScript* script = webkit_user_script_new(kViolationRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(context.content_manager, script);
      webkit_user_script_unref(script);
      hook_ran_ = true;
    });
    open_shell(std::move(options));
    // Every navigation the view asks to have decided, and every new view it
    // asks for, noted before any handler answers (the window answers at
    // once, in the same call).
    gpointer web_view_class = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
    g_signal_add_emission_hook(
        g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
        +[](GSignalInvocationHint*, guint count, const GValue* values, gpointer) -> gboolean {
          if (count < 3) return TRUE;
          auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
          if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
          auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
          note(webkit_navigation_policy_decision_get_navigation_action(decision));
          return TRUE;
        },
        nullptr, nullptr);
    g_signal_add_emission_hook(
        g_signal_lookup("create", WEBKIT_TYPE_WEB_VIEW), 0,
        +[](GSignalInvocationHint*, guint count, const GValue* values, gpointer) -> gboolean {
          if (count < 2) return TRUE;
          note(static_cast<WebKitNavigationAction*>(g_value_get_boxed(&values[1])));
          return TRUE;
        },
        nullptr, nullptr);
    g_type_class_unref(web_view_class);
  }

  static void note(WebKitNavigationAction* action) {
    const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    decided_->push_back(address ? address : "");
  }

  // Runs `body` in the page and waits until the navigation to `address`
  // it starts has been decided.
  bool navigate_and_decide(const std::string& body, const std::string& address) {
    decided_->clear();
    page(body);
    return spin_until([&] { return std::ranges::find(*decided_, address) != decided_->end(); }, 20s);
  }

  // Runs an async function body in the page and answers its result as
  // JSON text (the body's return value goes through JSON.stringify).
  std::string page(const std::string& body, const char* world = nullptr) {
    auto answer = test_support::call_page_json(view(), body, world, 20s);
    return answer.error ? "error: " + *answer.error : answer.value;
  }

  // The recorded violations, less the sign-in provider's script: this suite
  // attaches no command bridge, so the interface behaves as a plain web
  // page and asks the provider's own host for that script, which the
  // desktop policy rightly refuses (the desktop loads it through the relay).
  std::string policy_violations() {
    return page("return window.__violations.filter((v) => !v.includes('//" + std::string(build_config::kSignInHost) +
                "'));");
  }

  // Waits until the entry page has loaded and its root shows something
  // (the start text, then whatever screen the interface renders).
  void wait_for_interface() {
    ASSERT_TRUE(spin_until([&] { return uri() == kEntryUrl && !webkit_web_view_is_loading(view()); }))
        << "uri: " << uri();
    bool shown = spin_until(
        [&] {
          return page("const r = document.getElementById('root'); return !!r && r.textContent.trim().length > 0;") ==
                 "true";
        },
        30s);
    ASSERT_TRUE(shown) << page("return document.documentElement.outerHTML.slice(0, 2000);");
  }

  static inline bool hook_ran_ = false;
  static inline std::vector<std::string>* decided_ = new std::vector<std::string>;
};

TEST_F(ShellWindow, ShowsTheBuiltInInterfaceUnderItsPolicy) {
  ASSERT_TRUE(spin_until([] { return setup_finished_; }));
  ASSERT_FALSE(setup_failure_) << *setup_failure_;
  EXPECT_TRUE(hook_ran_);
  EXPECT_EQ(shell_->update_root(), *temp_ / "data" / "app.norvelta.desktop" / "updates-v2");
  wait_for_interface();

  EXPECT_EQ(page("return document.URL;"), "\"norvelta-web://localhost/index.html\"");
  EXPECT_EQ(page("return document.title;"), "\"Norvelta\"");
  EXPECT_EQ(page("return window.__rootTexts.includes('正在启动 Norvelta…');"), "true")
      << page("return window.__rootTexts;");
  // The page's script and stylesheet came through the scheme.
  EXPECT_EQ(page("return document.styleSheets.length > 0 && document.scripts.length > 0;"), "true");
  // The scheme's headers reach the web view. The page's own policy lets it
  // connect nowhere but the command channel and the sign-in relay, so the
  // probes run in a separate script world.
  EXPECT_EQ(page("const r = await fetch('/'); return [r.status, r.headers.get('cache-control'), "
                 "(r.headers.get('content-security-policy') || '').startsWith(\"default-src 'self'; script-src\")];",
                 "probe"),
            "[200,\"no-store\",true]");
  EXPECT_EQ(page("return (await fetch('/assets/missing.js')).status;", "probe"), "404");
  // The web view hands the path over still encoded, so the handler sees
  // (and refuses) every escape.
  EXPECT_EQ(page("return [(await fetch('/assets/a%20b.js')).status, (await fetch('/a%00b')).status, "
                 "(await fetch('/a%5Cb')).status];",
                 "probe"),
            "[400,400,400]");
  EXPECT_EQ(page("const r = await fetch('/settings/teams'); return [r.status, r.headers.get('content-type')];",
                 "probe"),
            "[200,\"text/html; charset=utf-8\"]");
  EXPECT_EQ(page("return (await fetch('/', {method: 'POST', body: 'x'})).status;", "probe"), "405");
  EXPECT_EQ(page("const [g, h] = [await fetch('/'), await fetch('/', {method: 'HEAD'})]; "
                 "return [h.status, h.headers.get('content-length') === g.headers.get('content-length'), "
                 "(await h.text()).length];",
                 "probe"),
            "[200,true,0]");
  // An inline script is exactly what the policy forbids: it must not run,
  // and the page itself must not have needed one.
  EXPECT_EQ(policy_violations(), "[]");
  page(
      "const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; "
      "document.body.appendChild(s); await new Promise(r => setTimeout(r, 50)); return 0;");
  EXPECT_EQ(page("return window.__inline === undefined && window.__violations.length > 0;"), "true");
}

TEST_F(ShellWindow, WindowSettings) {
  GtkWindow* window = shell_->context().window;
  ASSERT_TRUE(window);
  EXPECT_STREQ(gtk_window_get_title(window), "Norvelta");
  EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(window)), "main");
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  EXPECT_EQ(width, 1060);
  EXPECT_EQ(height, 760);
  EXPECT_NE(gtk_window_get_icon(window), nullptr);
  // The window refuses to become smaller than its minimum: asked for less
  // than that, it shrinks as far as the minimum and no further. It starts
  // larger, so the resize has been carried out once its size has changed.
  int before_width = 0, before_height = 0;
  gtk_window_get_size(window, &before_width, &before_height);
  ASSERT_TRUE(before_width > 760 && before_height > 560) << before_width << "x" << before_height;
  gtk_window_resize(window, 400, 300);
  EXPECT_TRUE(spin_until(
      [&] {
        gtk_window_get_size(window, &width, &height);
        return width != before_width || height != before_height;
      },
      10s))
      << "the window never resized";
  EXPECT_GE(width, 760);
  EXPECT_GE(height, 560);
  // Without a GPU the view paints on the CPU rather than compositing
  // through software GL.
  WebKitSettings* settings = webkit_web_view_get_settings(shell_->context().web_view);
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings) == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
            !platform::has_gpu_render_node("/dev/dri"));
}

TEST(GpuRenderNode, OnlyARenderNodeCounts) {
  const struct {
    const char* name;
    bool folder;
    std::vector<const char*> entries;
    bool expected;
  } cases[] = {
      {"render node beside a card", true, {"card0", "renderD128"}, true},
      {"card only (display without render node)", true, {"card0"}, false},
      {"empty folder", true, {}, false},
      {"no folder", false, {}, false},
  };
  for (const auto& c : cases) {
    test_support::TempDir temp("gpu-node");
    fs::path dri = temp.path / "dri";
    if (c.folder) {
      fs::create_directory(dri);
      for (const char* entry : c.entries) std::ofstream(dri / entry).put('x');
    }
    EXPECT_EQ(platform::has_gpu_render_node(dri), c.expected) << c.name;
  }
}

TEST_F(ShellWindow, NavigationAwayStaysAndLinksReachTheDefaultBrowser) {
  wait_for_interface();
  page("window.__violations = []; return 0;");
  auto before = opener_->opened().size();
  // A followed link and a link for a new window go to the browser; the
  // page stays where it is.
  page(
      "const a = document.createElement('a'); a.href = 'https://example.invalid/followed'; "
      "document.body.appendChild(a); a.click(); a.remove(); return 0;");
  page(
      "const a = document.createElement('a'); a.href = 'https://example.invalid/blank'; a.target = '_blank'; "
      "document.body.appendChild(a); a.click(); a.remove(); return 0;");
  ASSERT_TRUE(spin_until([&] { return opener_->opened().size() >= before + 2; }, 10s));
  auto opened = opener_->opened();
  EXPECT_EQ(opened[before], "https://example.invalid/followed");
  EXPECT_EQ(opened[before + 1], "https://example.invalid/blank");

  // Navigations of the page itself elsewhere are refused outright, even to
  // a host that the sign-in widgets may use inside a frame.
  // Each is checked once the window has decided it; WebKit itself refuses
  // a local file to the page before anyone is asked, and the navigation
  // after it is decided only once that one has been dealt with.
  page("location.href = 'file:///etc/hostname'; return 0;");
  EXPECT_TRUE(navigate_and_decide("location.href = 'https://challenges.cloudflare.com/x'; return 0;",
                                  "https://challenges.cloudflare.com/x"));
  // Calls from the test count as user gestures, and WebKit passes a
  // gesture on to timers of up to a second: this one is the page's own.
  EXPECT_TRUE(
      navigate_and_decide("setTimeout(() => { location.href = 'https://example.invalid/timer'; }, 1500); return 0;",
                          "https://example.invalid/timer"));
  EXPECT_TRUE(navigate_and_decide("window.open('norvelta-web://localhost/index.html'); return 0;",
                                  "norvelta-web://localhost/index.html"));
  EXPECT_TRUE(spin_until([] { return !webkit_web_view_is_loading(view()); }, 20s));
  EXPECT_EQ(uri(), kEntryUrl);
  EXPECT_EQ(page("return document.URL;"), "\"norvelta-web://localhost/index.html\"");
  EXPECT_EQ(policy_violations(), "[]");
  EXPECT_EQ(opener_->opened().size(), before + 2);
  EXPECT_EQ(g_list_length(gtk_application_get_windows(shell_->application())), 1u);
}

// A second launch of the program asks the running one, over the session
// bus, to activate; it presents its window and opens no other.
TEST_F(ShellWindow, ASecondLaunchPresentsTheFirstWindow) {
  static int activations = 0;
  g_signal_connect(shell_->application(), "activate", G_CALLBACK(+[](GApplication*, gpointer) { ++activations; }),
                   nullptr);
  const gchar* argv[] = {"gdbus",
                         "call",
                         "--session",
                         "--dest",
                         kApplicationId,
                         "--object-path",
                         "/app/norvelta/desktop",
                         "--method",
                         "org.gtk.Application.Activate",
                         "{}",
                         nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                     G_SPAWN_STDOUT_TO_DEV_NULL),
                            nullptr, nullptr, &pid, &error))
      << (error ? error->message : "");
  static bool exited = false;
  g_child_watch_add(
      pid,
      +[](GPid child, gint, gpointer) {
        exited = true;
        g_spawn_close_pid(child);
      },
      nullptr);
  ASSERT_TRUE(spin_until([] { return exited && activations > 0; }, 20s));
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(g_list_length(gtk_application_get_windows(shell_->application())), 1u);
}

// A stored dark theme is on the page before its first frame, put there by
// a script that the page's policy lets run; and an animated element nested
// in another starts from its own enter values, not its parent's.
TEST_F(ShellWindow, PaintsAStoredDarkThemeFromTheFirstFrame) {
  wait_for_interface();
  page("localStorage.setItem('norvelta.theme', 'dark'); window.__marker = 1; return 0;");
  webkit_web_view_reload(view());
  ASSERT_TRUE(spin_until([&] { return page("return window.__marker === undefined;") == "true"; }, 30s));
  wait_for_interface();
  EXPECT_EQ(page("return window.__classesAtRoot;"), "\"dark\"");
  EXPECT_EQ(policy_violations(), "[]");
  EXPECT_EQ(page("const outer = document.createElement('div'); outer.style.setProperty('--tw-enter-opacity', '0');"
                 "const inner = document.createElement('div'); outer.appendChild(inner);"
                 "document.body.appendChild(outer);"
                 "const values = [outer, inner].map((e) => getComputedStyle(e).getPropertyValue('--tw-enter-opacity'));"
                 "outer.remove(); return values;"),
            "[\"0\",\"\"]");
  page("localStorage.removeItem('norvelta.theme'); return 0;");
}

// Kills the window's web processes as a crash would.
int kill_web_processes() {
  int killed = 0;
  std::string self = std::to_string(getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || line.find("WebKitWebProces") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent != self) continue;
    if (kill(std::stoi(pid), SIGKILL) == 0) ++killed;
  }
  return killed;
}

TEST_F(ShellWindow, ACrashedWebProcessIsReloaded) {
  wait_for_interface();
  page("window.__marker = 1; return 0;");
  ASSERT_GT(kill_web_processes(), 0);
  // The window reloads the interface on its own: a fresh page without the
  // marker, at the same address.
  ASSERT_TRUE(spin_until([&] { return page("return window.__marker === undefined;") == "true"; }, 30s));
  wait_for_interface();
  EXPECT_EQ(uri(), kEntryUrl);
}

// A window that is not labelled `main` is not the one the setup step
// looks for: it fails with its text and the run ends with the start-up
// failure status. It runs in a process of its own (one GtkApplication per
// process), with folders of its own.
TEST(StartUpFailure, SetupWithoutTheMainWindowStopsTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_support::TempDir temp("shell-setup");
  auto start = [&temp] {
    test_support::set_desktop_folders(temp.path);
    ShellOptions options;
    options.single_instance = false;
    options.application_id = "app.norvelta.test.setup";
    options.hooks.on_web_view_created.push_back(
        [](const ShellContext& context) { gtk_widget_set_name(GTK_WIDGET(context.window), "other"); });
    options.hooks.on_setup_finished = [](const Status& status) {
      if (status || status.error() != "main window is unavailable") std::_Exit(3);
    };
    auto shell = Shell::create(std::move(options));
    if (!shell) std::_Exit(2);
    std::_Exit((*shell)->run());
  };
  EXPECT_EXIT(start(), ::testing::ExitedWithCode(101), "Norvelta could not start: main window is unavailable");
}

// The shell owns its window: once the shell is gone, so is the window with
// its web view, and the application holds no window of it any more. It runs
// in a process of its own (one registered application per process), with
// folders of its own.
TEST(ShellOwnership, ClosingTheShellDestroysItsWindow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_support::TempDir temp("shell-owner");
  auto start = [&temp] {
    test_support::set_desktop_folders(temp.path);
    platform::RecordingOpener opener;
    ShellOptions options;
    options.opener = &opener;
    options.single_instance = false;
    options.application_id = "app.norvelta.test.owner";
    auto shell = Shell::create(std::move(options));
    if (!shell || !(*shell)->open_window()) std::_Exit(2);
    auto* application = GTK_APPLICATION(g_object_ref((*shell)->application()));
    if (!(*shell)->context().web_view || g_list_length(gtk_application_get_windows(application)) != 1) std::_Exit(3);
    shell->reset();
    spin_until([] { return false; }, 200ms);
    std::_Exit(gtk_application_get_windows(application) == nullptr ? 0 : 4);
  };
  EXPECT_EXIT(start(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norvelta::app
