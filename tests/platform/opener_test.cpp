// The production opener is started detached and collected in the
// background: many opens in a row leave no zombie behind.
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

#include "support/files.h"
#include "support/poll.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace norvelta::platform {
namespace {

namespace fs = std::filesystem;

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
