// A `make run` session that ends and starts again, as a user meets it: the
// real window with the embedded interface and the production command
// bridge, stand-ins of the test's own (never those of `make run`) with a
// state folder of this test's own, the fake default browser first on PATH and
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

#include "base/process.h"
#include "base/runtime.h"
#include "support/devstack.h"
#include "support/page_driver.h"
#include "support/run_stack_window.h"

namespace norvelta::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::http_request;
using test_support::PageDriver;
using test_support::spin_until;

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
      ready_ = true;
      runtime_ = new base::Runtime(2, 2);
      return;
    }
    session_ = new test_support::RunStackSession;
    session_->start("stand-ins-restart", kSkill, "Kept by the cloud across a restart");
    if (!session_->ready()) return;
    runtime_ = new base::Runtime(2, 2);
    ready_ = true;
  }

  static void TearDownTestSuite() {
    close_window();
    delete runtime_;
    runtime_ = nullptr;
    if (child()) return;
    session_->stop();
    delete session_;
  }

  void SetUp() override {
    if (!child()) {
      ASSERT_TRUE(session_->keyring()) << "gnome-keyring-daemon did not start (scripts/install-deps installs it)";
    }
    if (!ready_ && session_->sign_in_port_taken()) GTEST_SKIP() << session_->skip_reason();
    ASSERT_TRUE(ready_) << session_->skip_reason();
  }

  // A start of the application: its window, once the interface has loaded.
  static void open_window(const std::string& id) {
    window_ = new test_support::RunStackWindow;
    ASSERT_TRUE(window_->open("app.norvelta.desktop.stand-ins-restart-" + id, *runtime_));
  }

  // Quits it: the window, the bridge and the sign-in service go away.
  static void close_window() {
    delete window_;
    window_ = nullptr;
  }

  // Whether the cloud stand-in holds the skill among the demo user's synced ones.
  static bool cloud_holds_skill() {
    auto state = json::parse(http_request(test_support::session_run_stack().value_or(json::object()).value("cloud", ""),
                                          "GET", "/__control/state")
                                 .body,
                             nullptr, false);
    if (state.is_discarded() || !state["accounts"].contains(kDemoUser)) return false;
    for (const json& skill : state["accounts"][kDemoUser]["synced"]) {
      if (skill.value("skillKey", "") == kSkill) return true;
    }
    return false;
  }

  static WebKitWebView* view() { return window_->view(); }
  static PageDriver page() { return window_->page(); }
  static std::string body_text() { return window_->body_text(); }
  static void screenshot(const std::string& name) {
    auto file = test_support::test_output_folder("stand_ins_restart_gui") / name;
    EXPECT_TRUE(test_support::save_screenshot(view(), file)) << file;
  }

  static inline test_support::RunStackSession* session_ = nullptr;
  static inline bool ready_ = false;
  static inline base::Runtime* runtime_ = nullptr;
  static inline test_support::RunStackWindow* window_ = nullptr;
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
  ASSERT_TRUE(session_->restart_stand_ins()) << "the stand-ins did not start again: " << session_->skip_reason();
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
  const std::string cloud_row = "all('main h3').find((h) => h.textContent === '" + kSkill + "')?.closest('div.flex')";
  ASSERT_TRUE(driver.wait_for(cloud_row + "?.querySelector('button[aria-label=\"Download " + kSkill +
                              " again to this computer\"]')"))
      << body_text();
  EXPECT_FALSE(driver.run("return !!" + kSignInButton + ";") == true);
  screenshot("cloud-tab-after-restart.png");
  close_window();
}

}  // namespace
}  // namespace norvelta::app
