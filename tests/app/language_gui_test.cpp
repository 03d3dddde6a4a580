// The real window started under a Chinese system locale: with no language
// stored by the page yet, the interface comes up in Simplified Chinese.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/run.h"
#include "app/web_scheme.h"
#include "platform/opener.h"
#include "support/gui.h"
#include "support/shell_window.h"

namespace norvelta::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GLib reads the locale variables once and keeps the language names it
// derived from them for the life of the process, so the locale has to be in
// the real environment before anything calls into GLib: that is static
// initialisation, ahead of GoogleTest's own main and every test fixture.
const bool kChineseLocale = test_support::use_chinese_locale();

using test_support::spin_until;

class ChineseWindow : public test_support::ShellWindowSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kChineseLocale);
    // A fresh home and fresh XDG folders: the web view's storage starts
    // empty, so no language chosen earlier in the page can win over the
    // system one.
    use_private_folders("language-gui");
    open_shell({});
  }

  // Evaluates `script` in the page (in its own script world, so the page's
  // policy and globals stay untouched) and answers the result as JSON text.
  std::string page(const std::string& script) {
    auto answer = test_support::evaluate_in_page(view(), "JSON.stringify((() => {" + script + "})())", "probe", 20s);
    return answer.error ? "error: " + *answer.error : answer.value;
  }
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
  ASSERT_TRUE(chinese) << page(
      "return [document.documentElement.lang, navigator.languages, "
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
      [&] {
        return page("const h = document.querySelector('#root h1'); return !!h && h.textContent.length > 0;") == "true";
      },
      30s);
  ASSERT_TRUE(rendered) << page("return document.getElementById('root').outerHTML.slice(0, 2000);");
  std::string heading = page("return document.querySelector('#root h1').textContent;");
  EXPECT_EQ(page("return /\\p{Script=Han}/u.test(document.querySelector('#root h1').textContent);"), "true") << heading;
  std::cout << "start screen heading: " << heading << std::endl;
}

}  // namespace
}  // namespace norvelta::app
