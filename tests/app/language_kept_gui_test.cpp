// The language the user picks is kept the moment it is picked: a Chinese
// session switches to English and the process dies at once (killed, no
// exit path runs); the next start comes up in English.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_bridge.h"
#include "app/run.h"
#include "base/process.h"
#include "base/runtime.h"
#include "support/page_driver.h"
#include "support/shell_window.h"

namespace norvelta::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::PageDriver;
using test_support::spin_until;

// GLib reads the locale once, before anything else calls into it.
const bool kChineseLocale = [] {
  unsetenv("LANGUAGE");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", "zh_CN.UTF-8", 1);
  return true;
}();

const fs::path kHarness = fs::path(NORVELTA_TESTS_DIR) / ".." / "web" / "dist-harness";
constexpr const char* kStageVariable = "NORVELTA_LANGUAGE_STAGE";
// The language button, by its label in either language.
constexpr const char* kLanguageButton =
    "all('button').find((b) => shown(b) && ['Switch to Chinese', '\\u5207\\u6362\\u5230\\u82f1\\u6587']"
    ".includes(b.getAttribute('aria-label')))";

class LanguageKept : public test_support::ShellWindowSuite {
 protected:
  static bool stage() { return std::getenv(kStageVariable) != nullptr; }

  static void SetUpTestSuite() {
    ASSERT_TRUE(kChineseLocale);
    ASSERT_TRUE(fs::exists(kHarness / "harness/index.html")) << "build the interface first (npm run build in web/)";
    // The stage runs in the folders of the run that started it.
    if (!stage()) use_private_folders("language-kept-gui");
  }

  static void TearDownTestSuite() {
    close_shell();
    delete commands_;
    commands_ = nullptr;
    delete runtime_;
    runtime_ = nullptr;
    if (!stage()) remove_private_folders();
  }

  // A start of the application showing the product's frame.
  static void start() {
    runtime_ = new base::Runtime(2, 2);
    ShellOptions options;
    options.single_instance = false;
    options.application_id = std::string("app.norvelta.desktop.language-kept-") + (stage() ? "stage" : "test");
    options.hooks.on_web_view_created.push_back(
        [](const ShellContext& context) { commands_ = new auto(CommandBridge::attach(context, *runtime_)); });
    open_shell(std::move(options));
    ASSERT_TRUE(spin_until([] { return setup_finished_; }));
    ASSERT_FALSE(setup_failure_) << *setup_failure_;
    ASSERT_TRUE(shell_->protocol_root().set(fs::canonical(kHarness)));
    webkit_web_view_load_uri(view(), "norvelta-web://localhost/harness/index.html");
    ASSERT_TRUE(
        spin_until([] { return !webkit_web_view_is_loading(view()) && uri().ends_with("/harness/index.html"); }));
    ASSERT_TRUE(page().wait_for(kLanguageButton, 60s)) << page().run("return document.body.innerText;");
  }

  static PageDriver page() { return PageDriver(view()); }

  static inline base::Runtime* runtime_ = nullptr;
  static inline std::shared_ptr<CommandBridge>* commands_ = nullptr;
};

TEST_F(LanguageKept, AChoiceSurvivesTheProcessDyingRightAfterIt) {
  if (stage()) GTEST_SKIP() << "the stage of another run";
  setenv(kStageVariable, "choose", 1);
  auto run = base::run_process({"/proc/self/exe", "--gtest_filter=LanguageKept.Stage"}, {.timeout = 180s});
  unsetenv(kStageVariable);
  ASSERT_TRUE(run);
  // The stage never got to exit on its own.
  ASSERT_EQ(run->term_signal, SIGKILL) << run->out << run->err;

  start();
  auto driver = page();
  EXPECT_EQ(driver.run("return document.documentElement.lang;"), "en-US");
  EXPECT_EQ(driver.run("return " + std::string(kLanguageButton) + ".getAttribute('aria-label');"), "Switch to Chinese");
  auto file = test_support::test_output_folder("language_kept_gui") / "english-after-restart.png";
  EXPECT_TRUE(test_support::save_screenshot(view(), file)) << file;
}

TEST_F(LanguageKept, Stage) {
  if (!stage()) GTEST_SKIP() << "runs only as a stage of the test above";
  start();
  auto driver = page();
  ASSERT_EQ(driver.run("return document.documentElement.lang;"), "zh-CN");
  driver.act("return press(" + std::string(kLanguageButton) + ");");
  ASSERT_TRUE(driver.wait_for("document.documentElement.lang === 'en-US'"));
  // Dies as a crash would, with nothing flushed on the way out.
  std::fflush(nullptr);
  raise(SIGKILL);
}

}  // namespace
}  // namespace norvelta::app
