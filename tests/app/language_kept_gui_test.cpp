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
#include <string>

#include <nlohmann/json.hpp>

#include "app/run.h"
#include "base/process.h"
#include "support/gui.h"
#include "support/harness_window.h"
#include "support/page_driver.h"

namespace norvelta::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// GLib reads the locale once, before anything else calls into it.
const bool kChineseLocale = test_support::use_chinese_locale();

constexpr const char* kStageVariable = "NORVELTA_LANGUAGE_STAGE";
// The language button, by its label in either language.
constexpr const char* kLanguageButton =
    "all('button').find((b) => shown(b) && ['Switch to Chinese', '\\u5207\\u6362\\u5230\\u82f1\\u6587']"
    ".includes(b.getAttribute('aria-label')))";

class LanguageKept : public test_support::HarnessWindowSuite {
 protected:
  static bool stage() { return std::getenv(kStageVariable) != nullptr; }

  static void SetUpTestSuite() {
    ASSERT_TRUE(kChineseLocale);
    ASSERT_NO_FATAL_FAILURE(require_harness());
    // The stage runs in the folders of the run that started it.
    if (!stage()) use_private_folders("language-kept-gui");
  }

  static void TearDownTestSuite() {
    close_harness_window();
    if (!stage()) remove_private_folders();
  }

  // A start of the application showing the product's frame.
  static void start() {
    ShellOptions options;
    options.application_id = std::string("app.norvelta.desktop.language-kept-") + (stage() ? "stage" : "test");
    ASSERT_NO_FATAL_FAILURE(open_harness_window(std::move(options)));
    ASSERT_TRUE(page().wait_for(kLanguageButton, 60s)) << page().run("return document.body.innerText;");
  }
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
  screenshot_in("language_kept_gui", "english-after-restart");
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
