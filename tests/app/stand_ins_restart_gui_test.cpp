// A `make run` session that ends and starts again, as a user meets it: the
// real window with the embedded interface and the production command
// bridge, the stand-ins on the ports this build compiled in with a state
// folder of this test's own, the fake default browser first on PATH and
// GNOME Keyring on the test's session bus. The user signs in with the
// default browser, syncs a local skill to the cloud and quits; the
// stand-ins stop and start again on the same folder, and so does the
// application (a new process of this program): the window opens signed in,
// without the sign-in screen, and the cloud tab lists the uploaded skill.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_bridge.h"
#include "app/run.h"
#include "app/web_scheme.h"
#include "base/process.h"
#include "base/runtime.h"
#include "norvelta/build_config.h"
#include "support/devstack.h"
#include "support/files.h"
#include "support/gui.h"
#include "support/keyring.h"
#include "support/main_loop.h"
#include "support/page_driver.h"
#include "support/run_stack.h"

namespace norvelta::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::http_request;
using test_support::PageDriver;
using test_support::spin_until;
using test_support::write_file;

const std::string kDemoUser = "user_2demoNorveltaUser0001";
const std::string kSkill = "restart-notes";
const std::string kSignInButton = "find('Sign in with default browser')";

class StandInsRestart : public ::testing::Test {
 protected:
  // The second start of the application runs this program again for the
  // stage test, with the same folders, session bus and keyring.
  static bool child() { return std::getenv("NORVELTA_RESTART_STAGE") != nullptr; }

  static void SetUpTestSuite() {
    if (child()) {
      keyring_ = ready_ = true;
      runtime_ = new base::Runtime(2, 2);
      return;
    }
    temp_ = new fs::path(test_support::use_temp_desktop_folders("stand-ins-restart"));
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CODEBUDDY_CONFIG_DIR");
    write_file(*temp_ / "home/.agents/skills" / kSkill / "SKILL.md",
               "---\nname: " + kSkill + "\ndescription: Kept by the cloud across a restart\n---\n\nTake notes.\n");
    keyring_pid_ = test_support::start_unlocked_keyring(*temp_ / "runtime");
    keyring_ = keyring_pid_ > 0;
    if (!keyring_) return;
    skip_ = "port 19886 of the sign-in service is taken";
    if (!test_support::loopback_port_free(19886)) return;
    skip_ = "the stand-ins could not start on the run profile's ports (is `make run` open?)";
    auto info = test_support::start_run_stack(*temp_);
    if (!info) return;
    stack_ = true;
    skip_ = "the cloud stand-in answers at " + info->value("cloud", "") + ", not at the build's " +
            std::string(build_config::kApiOrigin);
    if (info->value("cloud", "") != build_config::kApiOrigin) return;
    std::string path = (test_support::devstack_folder() / "fake-browser").string() + ":" +
                       (std::getenv("PATH") ? std::getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
    runtime_ = new base::Runtime(2, 2);
    ready_ = true;
  }

  static void TearDownTestSuite() {
    close_window();
    delete runtime_;
    runtime_ = nullptr;
    if (child()) return;
    if (stack_) test_support::stop_run_stack(*temp_);
    test_support::stop_keyring(keyring_pid_);
    std::error_code ec;
    if (temp_) fs::remove_all(*temp_, ec);
    delete temp_;
  }

  void SetUp() override {
    ASSERT_TRUE(keyring_) << "gnome-keyring-daemon did not start (scripts/install-deps installs it)";
    if (!ready_) GTEST_SKIP() << skip_;
  }

  // A start of the application: its window, once the interface has loaded.
  static void open_window(const std::string& id) {
    ShellOptions options;
    options.single_instance = false;
    options.application_id = "app.norvelta.desktop.stand-ins-restart-" + id;
    options.hooks.on_web_view_created.push_back(
        [](const ShellContext& context) { bridge_ = new auto(CommandBridge::attach(context, *runtime_)); });
    auto shell = Shell::create(std::move(options));
    ASSERT_TRUE(shell) << shell.error();
    shell_ = shell->release();
    ASSERT_TRUE(shell_->open_window());
    gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view()))), 1060, 760);
    ASSERT_TRUE(spin_until(
        [] { return test_support::view_uri(view()) == kEntryUrl && !webkit_web_view_is_loading(view()); }, 60s));
  }

  // Quits it: the window, the bridge and the sign-in service go away.
  static void close_window() {
    delete shell_;
    shell_ = nullptr;
    delete bridge_;
    bridge_ = nullptr;
  }

  // Whether the cloud stand-in holds the skill among the demo user's synced ones.
  static bool cloud_holds_skill() {
    auto state = json::parse(http_request(std::string(build_config::kApiOrigin), "GET", "/__control/state").body, nullptr, false);
    if (state.is_discarded() || !state["accounts"].contains(kDemoUser)) return false;
    for (const json& skill : state["accounts"][kDemoUser]["synced"]) {
      if (skill.value("skillKey", "") == kSkill) return true;
    }
    return false;
  }

  static WebKitWebView* view() { return shell_->context().web_view; }
  static PageDriver page() { return PageDriver(view()); }
  static std::string body_text() { return page().run("return document.body.innerText;").dump(); }
  static void screenshot(const std::string& name) {
    auto file = test_support::test_output_folder("stand_ins_restart_gui") / name;
    EXPECT_TRUE(test_support::save_screenshot(view(), file)) << file;
  }

  static inline fs::path* temp_ = nullptr;
  static inline std::string skip_;
  static inline bool keyring_ = false;
  static inline pid_t keyring_pid_ = 0;
  static inline bool stack_ = false;
  static inline bool ready_ = false;
  static inline base::Runtime* runtime_ = nullptr;
  static inline std::shared_ptr<CommandBridge>* bridge_ = nullptr;
  static inline Shell* shell_ = nullptr;
};

TEST_F(StandInsRestart, SignedInWithTheUploadedSkillAfterTheStandInsAndTheApplicationRestart) {
  if (child()) GTEST_SKIP() << "a stage of another run";
  open_window("first");
  auto driver = page();
  ASSERT_TRUE(driver.wait_for(kSignInButton, 60s)) << body_text();
  driver.act("return press('Sign in with default browser');");
  ASSERT_TRUE(driver.wait_for("find('My skills')", 90s)) << body_text();
  driver.act("return press('My skills');");
  const std::string row =
      "all('main .border-b').find((r) => r.querySelector('.text-title')?.textContent === '" + kSkill + "')";
  const std::string sync = row + "?.querySelector('button[aria-label=\"Sync to cloud\"]')";
  ASSERT_TRUE(driver.wait_for(sync + " && !" + sync + ".disabled", 60s)) << body_text();
  driver.act("return press(" + sync + ");");
  ASSERT_TRUE(driver.wait_for(row + ".querySelector('button[aria-label=\"Update cloud\"]')")) << body_text();
  ASSERT_TRUE(cloud_holds_skill());
  screenshot("uploaded-before-restart.png");
  close_window();

  // The stand-ins stop and start again on their state folder.
  test_support::stop_run_stack(*temp_);
  stack_ = false;
  auto info = test_support::start_run_stack(*temp_);
  ASSERT_TRUE(info) << "the stand-ins did not start again";
  stack_ = true;
  ASSERT_EQ(info->value("cloud", ""), build_config::kApiOrigin);
  // The skill is there before the application could upload it again.
  EXPECT_TRUE(cloud_holds_skill());

  setenv("NORVELTA_RESTART_STAGE", "restarted", 1);
  auto run = base::run_process({"/proc/self/exe", "--gtest_filter=StandInsRestart.Stage"}, {.timeout = 180s});
  unsetenv("NORVELTA_RESTART_STAGE");
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->exited && run->exit_code == 0 && run->out.find("[  PASSED  ] 1 test") != std::string::npos)
      << run->out << run->err;
}

TEST_F(StandInsRestart, Stage) {
  if (!child()) GTEST_SKIP() << "runs only as the second start of the restart test";
  open_window("second");
  auto driver = page();
  // Signed in from the stored session cookies: the library shows, and the
  // sign-in screen never does.
  bool sign_in_shown = false;
  ASSERT_TRUE(spin_until(
      [&] {
        sign_in_shown = sign_in_shown || driver.run("return !!" + kSignInButton + ";") == true;
        return driver.run("return !!find('My skills');") == true;
      },
      60s))
      << body_text();
  EXPECT_FALSE(sign_in_shown) << body_text();
  ASSERT_TRUE(driver.wait_for("window.Clerk && window.Clerk.user")) << body_text();
  EXPECT_TRUE(driver.wait_for("!document.querySelector('.animate-spin')"));
  screenshot("signed-in-after-restart.png");

  driver.act("return press('My skills');");
  driver.act("return press('Cloud', '[role=tab]');");
  const std::string cloud_row =
      "all('main h3').find((h) => h.textContent === '" + kSkill + "')?.closest('div.flex')";
  ASSERT_TRUE(driver.wait_for(cloud_row + "?.querySelector('button[aria-label=\"Download " + kSkill +
                              " again to this computer\"]')"))
      << body_text();
  EXPECT_FALSE(driver.run("return !!" + kSignInButton + ";") == true);
  screenshot("cloud-tab-after-restart.png");
  close_window();
}

}  // namespace
}  // namespace norvelta::app
