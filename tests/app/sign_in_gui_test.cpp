// Desktop sign-in end to end, as a user meets it: the real window with the
// built-in interface and the production command bridge, the loopback
// stand-ins of the test's own (provider, site, cloud), the fake
// default browser (the desktop's handler of http links) and GNOME Keyring on
// the test's session bus. The user clicks "Sign in with default browser";
// the browser opens the private start page, follows it to /start and walks
// the web site's page; the ticket comes back through the loopback service;
// the provider's real browser script, loaded through the relay, redeems it;
// the cloud answers current_user. After a restart the session is still
// there (restored from the Secret Service); after sign-out and a restart the
// sign-in screen shows again.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <cairo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_bridge.h"
#include "app/run.h"
#include "app/web_scheme.h"
#include "base/process.h"
#include "base/runtime.h"
#include "desktop_auth/session_cookies.h"
#include "support/gui.h"
#include "support/keyring.h"
#include "support/main_loop.h"
#include "support/run_stack.h"

namespace norvelta::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::spin_until;

// The button's label in each of the interface's languages.
constexpr const char* kFindSignInButton =
    "[...document.querySelectorAll('button')].find((b) => ['Sign in with default browser', "
    "'\\u4f7f\\u7528\\u9ed8\\u8ba4\\u6d4f\\u89c8\\u5668\\u767b\\u5f55'].includes(b.textContent.trim()))";

class SignInWindow : public ::testing::Test {
 protected:
  // A restart of the application is a new process: this test program run
  // again for one stage (NORVELTA_SIGN_IN_STAGE), with the same folders,
  // session bus, keyring and stand-ins.
  static const char* stage() { return std::getenv("NORVELTA_SIGN_IN_STAGE"); }

  static void SetUpTestSuite() {
    if (stage()) {
      keyring_ = stack_ = browser_ = child_ = true;
      runtime_ = new base::Runtime(2, 2);
      return;
    }
    temp_ = new fs::path(test_support::use_temp_desktop_folders("sign-in-gui"));
    keyring_pid_ = test_support::start_unlocked_keyring(*temp_ / "runtime");
    keyring_ = keyring_pid_ > 0;
    if (!keyring_) return;
    // The window's sign-in service needs its fixed port as well.
    sign_in_port_taken_ = !test_support::loopback_port_free(19886);
    if (sign_in_port_taken_) return;
    // Stand-ins of the test's own, beside those a `make run` may have open;
    // every start of the window (the stages too) is pointed at them.
    stack_ = test_support::start_run_stack(*temp_).has_value();
    if (!stack_) return;
    setenv("NORVELTA_WINDOW_STACK_INFO", (*temp_ / "stack.json").c_str(), 1);
    browser_ = test_support::use_fake_browser();
    if (!browser_) return;
    setenv("NORVELTA_FAKE_BROWSER_LOG", (*temp_ / "browser.log").c_str(), 1);
    runtime_ = new base::Runtime(2, 2);
  }

  static void TearDownTestSuite() {
    close_window();
    delete runtime_;
    runtime_ = nullptr;
    if (child_) return;
    if (stack_) test_support::stop_run_stack(*temp_);
    test_support::stop_keyring(keyring_pid_);
    std::error_code ec;
    fs::remove_all(*temp_, ec);
    delete temp_;
  }

  void SetUp() override {
    ASSERT_TRUE(keyring_) << "gnome-keyring-daemon did not start (scripts/install-deps installs it)";
    if (sign_in_port_taken_) GTEST_SKIP() << "port 19886 of the sign-in service is taken (by an open Norvelta window?)";
    ASSERT_TRUE(stack_) << "the stand-ins did not start (see " << (*temp_ / "stack.log") << ")";
    ASSERT_TRUE(browser_) << "the fake browser could not be made the default browser";
  }

  // Opens the application window (a start of the application).
  static void open_window() {
    ShellOptions options;
    options.single_instance = false;
    // Each start registers its own id: the bus keeps an object of the last
    // one exported for a while after it quit.
    options.application_id = "app.norvelta.desktop.sign-in-test" + std::to_string(++starts_);
    const char* info = std::getenv("NORVELTA_WINDOW_STACK_INFO");
    ASSERT_NE(info, nullptr);
    auto stack = test_support::read_run_stack(fs::path(info).parent_path());
    ASSERT_TRUE(stack);
    auto store = test_support::use_run_stack(options, *stack);
    options.hooks.on_web_view_created.push_back(
        [](const ShellContext& context) { bridge_ = new auto(CommandBridge::attach(context, *runtime_)); });
    auto shell = Shell::create(std::move(options));
    ASSERT_TRUE(shell) << shell.error();
    shell_ = shell->release();
    ASSERT_TRUE(shell_->open_window());
    ASSERT_TRUE(spin_until([] { return uri() == kEntryUrl && !webkit_web_view_is_loading(view()); }, 60s));
    // The page talks to the test's stand-ins, not to the compiled-in ones.
    ASSERT_GT(store->rewritten(), 0u);
  }

  // Quits it: the window, the bridge and the sign-in service go away.
  static void close_window() {
    delete shell_;
    shell_ = nullptr;
    delete bridge_;
    bridge_ = nullptr;
  }

  static WebKitWebView* view() { return shell_->context().web_view; }
  static std::string uri() { return test_support::view_uri(view()); }

  static json page(const std::string& body) {
    auto answer = test_support::call_page_json(view(), body, nullptr, 60s);
    if (answer.error) return json("page error: " + *answer.error);
    return json::parse(answer.value, nullptr, false);
  }

  // Waits (main loop running) until the page expression holds.
  static bool page_until(const std::string& expression, std::chrono::seconds limit = 60s) {
    return spin_until([&] { return page("return !!(" + expression + ");") == true; }, limit);
  }

  static bool signed_in() { return page("return !!(window.Clerk && window.Clerk.user);") == true; }

  // Saves what the window shows as a PNG in this test's output folder.
  static fs::path screenshot(const std::string& name) {
    fs::path folder = fs::current_path() / "test-output" / "app" / "sign_in_gui_test";
    fs::create_directories(folder);
    fs::path file = folder / name;
    struct Shot {
      cairo_surface_t* surface = nullptr;
      bool done = false;
    } shot;
    webkit_web_view_get_snapshot(
        view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<Shot*>(data);
          s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          s->done = true;
        },
        &shot);
    EXPECT_TRUE(spin_until([&] { return shot.done; }));
    if (shot.surface) {
      cairo_surface_write_to_png(shot.surface, file.c_str());
      cairo_surface_destroy(shot.surface);
    }
    return file;
  }

  static std::optional<std::string> stored_jar() {
    auto item = platform::secret_service_item(desktop_auth::kCredentialService, desktop_auth::kCredentialAccount);
    auto text = item->read();
    return text ? *text : std::nullopt;
  }

  static inline fs::path* temp_ = nullptr;
  static inline bool keyring_ = false;
  static inline pid_t keyring_pid_ = 0;
  static inline bool stack_ = false;
  static inline bool browser_ = false;
  static inline base::Runtime* runtime_ = nullptr;
  static inline std::shared_ptr<CommandBridge>* bridge_ = nullptr;
  static inline Shell* shell_ = nullptr;
  static inline int starts_ = 0;
  static inline bool child_ = false;
  static inline bool sign_in_port_taken_ = false;
};

// Runs one stage of the test in a new process of this program; its result.
bool run_stage(const std::string& stage) {
  setenv("NORVELTA_SIGN_IN_STAGE", stage.c_str(), 1);
  auto run = base::run_process({"/proc/self/exe", "--gtest_filter=SignInWindow.Stage"}, {.timeout = 180s});
  unsetenv("NORVELTA_SIGN_IN_STAGE");
  if (!run) return false;
  if (run->exit_code != 0) fprintf(stderr, "stage %s:\n%s\n%s\n", stage.c_str(), run->out.c_str(), run->err.c_str());
  return run->exited && run->exit_code == 0 && run->out.find("[  PASSED  ] 1 test") != std::string::npos;
}

TEST_F(SignInWindow, BrowserSignInSurvivesARestartUntilSignOut) {
  if (child_) GTEST_SKIP() << "a stage of another run";
  open_window();
  ASSERT_TRUE(page_until(kFindSignInButton)) << page("return document.body.innerText;");
  EXPECT_FALSE(signed_in());
  EXPECT_EQ(stored_jar(), std::nullopt);

  // The user clicks the button; the default browser does the rest.
  ASSERT_EQ(page("const b = " + std::string(kFindSignInButton) + "; b.click(); return true;"), true);
  ASSERT_TRUE(page_until("window.Clerk && window.Clerk.user", 90s))
      << page("return document.body.innerText;")
      << page(
             "const c = window.Clerk; return {loaded: c && c.loaded, signIn: c && c.client && c.client.signIn && "
             "c.client.signIn.status, sessions: c && c.client && c.client.sessions.length, session: c && c.session && "
             "c.session.status, hidden: document.hidden, focus: document.hasFocus()};")
      << "\nbrowser: " << [&] {
           std::ifstream in(*temp_ / "browser.log");
           return std::string(std::istreambuf_iterator<char>(in), {});
         }();
  ASSERT_TRUE(page_until("!(" + std::string(kFindSignInButton) + ")"));
  // The browser was started on the private start page in the runtime
  // folder, which sent it on to /start; the page is gone, and its folder is
  // the person's alone.
  const fs::path pages = *temp_ / "runtime" / "app.norvelta.desktop" / "sign-in";
  std::vector<json> walk;
  {
    std::ifstream in(*temp_ / "browser.log");
    for (std::string line; std::getline(in, line);) walk.push_back(json::parse(line, nullptr, false));
  }
  ASSERT_GE(walk.size(), 2u);
  EXPECT_TRUE(walk[0].value("url", "").starts_with("file://" + (pages / "sign-in-").string())) << walk[0].dump();
  EXPECT_TRUE(walk[1].value("url", "").starts_with("http://localhost:19886/start?state=")) << walk[1].dump();
  EXPECT_EQ(walk[1].value("status", 0), 302);
  EXPECT_EQ(walk.back().value("done", 0), 200) << walk.back().dump();
  EXPECT_TRUE(fs::is_empty(pages));
  EXPECT_EQ(fs::status(pages).permissions(), fs::perms::owner_all);
  // The provider's script and every call of the page to the relay went
  // through the relay's address with this run's secret.
  json relayed = page(
      "const relay = 'http://127.0.0.1:19886/clerk/';"
      "const used = performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.startsWith(relay));"
      "const secrets = new Set(used.map((n) => n.slice(relay.length).split('/')[0]));"
      "return {secrets: [...secrets].every((s) => /^[0-9a-f]{32}$/.test(s)) ? secrets.size : [...secrets],"
      "  script: used.some((n) => n.endsWith('/npm/@clerk/clerk-js@6/dist/clerk.browser.js'))};");
  EXPECT_EQ(relayed, json({{"secrets", 1}, {"script", true}}));
  json user = page(
      "const token = await window.Clerk.session.getToken();"
      "try { return {ok: true, value: await window.__NORVELTA__.invoke('current_user', {authToken: token})}; }"
      "catch (e) { return {ok: false, error: e}; }");
  ASSERT_EQ(user["ok"], true) << user.dump();
  EXPECT_TRUE(user["value"].is_object()) << user.dump();
  // The screenshot once the interface has finished its checks (no spinner).
  EXPECT_TRUE(page_until("!document.querySelector('.animate-spin')"));
  fs::path shot = screenshot("signed-in.png");
  EXPECT_TRUE(fs::exists(shot));

  // The provider's session cookies were saved in the Secret Service, not in
  // the fallback file.
  auto jar = stored_jar();
  ASSERT_TRUE(jar);
  EXPECT_NE(jar->find("\"raw_cookie\""), std::string::npos);
  EXPECT_FALSE(fs::exists(*temp_ / "data" / "app.norvelta.desktop" / "credentials"));

  // A restart: the session comes back from the keychain, no browser needed.
  close_window();
  EXPECT_TRUE(run_stage("restored"));
  // Signing out there expired the provider's cookies in the jar; the next
  // start shows the sign-in screen again.
  EXPECT_TRUE(run_stage("signed-out"));
}

TEST_F(SignInWindow, Stage) {
  if (!child_) GTEST_SKIP() << "runs only as a stage of the sign-in test";
  open_window();
  if (std::string(stage()) == "restored") {
    ASSERT_TRUE(page_until("window.Clerk && window.Clerk.user", 60s)) << page("return document.body.innerText;");
    EXPECT_FALSE(page("return !!(" + std::string(kFindSignInButton) + ");") == true);
    EXPECT_TRUE(page_until("!document.querySelector('.animate-spin')"));
    screenshot("signed-in-after-restart.png");
    ASSERT_EQ(page("await window.Clerk.signOut(); return !window.Clerk.user;"), true);
  } else {
    ASSERT_TRUE(page_until(kFindSignInButton)) << page("return document.body.innerText;");
    EXPECT_FALSE(signed_in());
    screenshot("signed-out-after-restart.png");
  }
  close_window();
}

}  // namespace
}  // namespace norvelta::app
