// The real window started under a Chinese system locale: with no language
// stored by the page yet, the interface comes up in Simplified Chinese.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "app/run.h"
#include "app/web_scheme.h"
#include "platform/opener.h"

namespace norvelta::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GLib reads the locale variables once and keeps the language names it
// derived from them for the life of the process, so the locale has to be in
// the real environment before anything calls into GLib: that is static
// initialisation, ahead of GoogleTest's own main and every test fixture.
const bool kChineseLocale = [] {
  unsetenv("LANGUAGE");
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", "zh_CN.UTF-8", 1);
  return true;
}();

// Runs the main loop until `done` holds or `limit` passes.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

class ChineseWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kChineseLocale);
    // A fresh home and fresh XDG folders: the web view's storage starts
    // empty, so no language chosen earlier in the page can win over the
    // system one. WebKit's own processes read these too, hence setenv.
    std::string pattern = (fs::temp_directory_path() / "language-gui-XXXXXX").string();
    temp_ = new fs::path(mkdtemp(pattern.data()));
    setenv("HOME", (*temp_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (*temp_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (*temp_ / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*temp_ / "config").c_str(), 1);
    fs::create_directories(*temp_ / "home");

    opener_ = new platform::RecordingOpener();
    ShellOptions options;
    options.opener = opener_;
    options.hooks.on_setup_finished = [](const Status& status) {
      setup_finished_ = true;
      if (!status) setup_failure_ = status.error();
    };
    auto shell = Shell::create(std::move(options));
    ASSERT_TRUE(shell) << shell.error();
    shell_ = shell->release();
    ASSERT_TRUE(shell_->open_window());
  }

  static void TearDownTestSuite() {
    delete shell_;
    delete opener_;
    std::error_code ec;
    if (temp_) fs::remove_all(*temp_, ec);
    delete temp_;
  }

  WebKitWebView* view() const { return shell_->context().web_view; }

  // Evaluates `script` in the page (in its own script world, so the page's
  // policy and globals stay untouched) and answers the result as JSON text.
  std::string page(const std::string& script) {
    struct Call {
      bool done = false;
      std::string value;
    } call;
    std::string wrapped = "JSON.stringify((() => {" + script + "})())";
    webkit_web_view_evaluate_javascript(
        view(), wrapped.c_str(), -1, "probe", nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* call = static_cast<Call*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) {
            char* text = jsc_value_to_string(value);
            call->value = text ? text : "";
            g_free(text);
            g_object_unref(value);
          } else {
            call->value = std::string("error: ") + (error ? error->message : "?");
            if (error) g_error_free(error);
          }
          call->done = true;
        },
        &call);
    EXPECT_TRUE(spin_until([&] { return call.done; }, 20s)) << script;
    return call.value;
  }

  std::string uri() const {
    const char* uri = webkit_web_view_get_uri(view());
    return uri ? uri : "";
  }

  static inline fs::path* temp_ = nullptr;
  static inline platform::RecordingOpener* opener_ = nullptr;
  static inline Shell* shell_ = nullptr;
  static inline bool setup_finished_ = false;
  static inline std::optional<std::string> setup_failure_;
};

TEST_F(ChineseWindow, StartsInSimplifiedChinese) {
  // The locale really is the one the window was started under.
  ASSERT_STREQ(g_get_language_names()[0], "zh_CN.UTF-8");
  ASSERT_TRUE(spin_until([] { return setup_finished_; }));
  ASSERT_FALSE(setup_failure_) << *setup_failure_;
  ASSERT_TRUE(spin_until([&] { return uri() == kEntryUrl && !webkit_web_view_is_loading(view()); }))
      << "uri: " << uri();

  // The catalogue reflects the language it picked on the root element; the
  // built page itself says "en" until then.
  bool chinese = spin_until([&] { return page("return document.documentElement.lang;") == "\"zh-CN\""; }, 30s);
  ASSERT_TRUE(chinese) << page("return [document.documentElement.lang, navigator.languages, "
                               "localStorage.getItem('norvelta.language')];");
  // The system language reached the page as its first preference, and the
  // page took it from there, not from anything stored.
  EXPECT_EQ(page("return (navigator.languages[0] || '').toLowerCase().startsWith('zh');"), "true")
      << page("return navigator.languages;");
  EXPECT_EQ(page("return localStorage.getItem('norvelta.language');"), "null");

  // Whatever screen the start ends on, its heading is Chinese. The fatal
  // start screen's texts are fixed Chinese whatever the language; every
  // other screen's heading comes from the catalogue, where the English
  // texts hold no Chinese characters.
  bool rendered = spin_until(
      [&] { return page("const h = document.querySelector('#root h1'); return !!h && h.textContent.length > 0;") ==
                   "true"; },
      30s);
  ASSERT_TRUE(rendered) << page("return document.getElementById('root').outerHTML.slice(0, 2000);");
  std::string heading = page("return document.querySelector('#root h1').textContent;");
  EXPECT_EQ(page("return /\\p{Script=Han}/u.test(document.querySelector('#root h1').textContent);"), "true")
      << heading;
  std::cout << "start screen heading: " << heading << std::endl;
}

}  // namespace
}  // namespace norvelta::app
