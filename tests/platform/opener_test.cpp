// The production opener is started detached and collected in the
// background: many opens in a row leave no zombie behind. Web pages go to
// the desktop's handler of http links through GIO, whatever their own
// scheme.
#include "platform/opener.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/desktop_handlers.h"
#include "support/files.h"
#include "support/poll.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace norvelta::platform {
namespace {

namespace fs = std::filesystem;

const test_support::IsolatedHandlerFolders handler_folders("opener-handlers");

using test_support::count_lines;
using test_support::TempDir;
using test_support::zombie_children;

TEST(XdgOpenerTest, TwentyOpensLeaveNoZombie) {
  TempDir temp;
  fs::path log = temp.path / "opened.log";
  fs::path program = temp.path / "fake-open";
  test_support::write_script(program, "printf '%s\\n' \"$1\" >> '" + log.string() + "'", 0700);

  XdgOpener opener(program.string());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(opener.open(temp.path.string()).has_value());
  }

  // Wait (bounded) until every child has run and the reaper had its turn.
  test_support::poll_until([&] { return count_lines(log) >= 20 && zombie_children() == 0; }, std::chrono::seconds(10));
  EXPECT_EQ(count_lines(log), 20u);
  EXPECT_EQ(zombie_children(), 0);
  std::ifstream in(log);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, temp.path.string());
}

// A file: page goes to the web browser (the http handler), never to the
// program set to open HTML files, as the one argument of the browser.
TEST(XdgOpenerTest, WebPagesGoToTheHttpHandler) {
  const fs::path& root = handler_folders.root;
  const fs::path browser_log = root / "browser.log";
  const fs::path viewer_log = root / "viewer.log";
  const fs::path browser =
      test_support::write_script(root / "bin" / "browser", "printf '%s\\n' \"$#:$1\" >> '" + browser_log.string() + "'",
                                 0700);
  const fs::path viewer = test_support::write_script(root / "bin" / "viewer",
                                                     "printf '%s\\n' \"$1\" >> '" + viewer_log.string() + "'", 0700);
  test_support::write_desktop_entry(root / "data", "browser.desktop", browser,
                                    {"x-scheme-handler/http", "x-scheme-handler/https"});
  test_support::write_desktop_entry(root / "data", "viewer.desktop", viewer, {"text/html"});
  test_support::write_default_applications(root / "config", {{"x-scheme-handler/http", "browser.desktop"},
                                                             {"text/html", "viewer.desktop"}});

  XdgOpener opener;
  const fs::path file = root / "page one.html";
  const std::string page = "file://" + (root / "page%20one.html").string();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(opener.open_in_web_browser(page)) << i;
  test_support::poll_until([&] { return count_lines(browser_log) >= 20 && zombie_children() == 0; },
                           std::chrono::seconds(10));
  EXPECT_EQ(count_lines(browser_log), 20u);
  EXPECT_EQ(zombie_children(), 0);
  std::ifstream in(browser_log);
  std::string first;
  std::getline(in, first);
  // GIO hands a local file to a program that takes URIs as its path.
  EXPECT_TRUE(first == "1:" + page || first == "1:" + file.string()) << first;
  EXPECT_FALSE(fs::exists(viewer_log));
}

TEST(XdgOpenerTest, AMissingProgramIsAnError) {
  // Named by path, and looked up on PATH (as "xdg-open" is) without a match.
  for (const char* program : {"/nonexistent/norvelta-open", "norvelta-no-such-opener"}) {
    SCOPED_TRACE(program);
    XdgOpener opener(program);
    auto result = opener.open("/tmp");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace norvelta::platform
