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

namespace norvelta::platform {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "norvelta-opener-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::size_t count_lines(const fs::path& path) {
  std::ifstream in(path);
  std::size_t lines = 0;
  std::string line;
  while (std::getline(in, line)) ++lines;
  return lines;
}

// Children of this process (direct ones) that have exited but were never
// waited for.
int zombie_children() {
  int zombies = 0;
  std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "status");
    if (!in) continue;
    std::string line, state, ppid;
    while (std::getline(in, line)) {
      if (line.starts_with("State:")) state = line;
      if (line.starts_with("PPid:")) ppid = line.substr(5);
    }
    ppid.erase(0, ppid.find_first_not_of(" \t"));
    if (ppid == self && state.find('Z') != std::string::npos) ++zombies;
  }
  return zombies;
}

TEST(XdgOpenerTest, TwentyOpensLeaveNoZombie) {
  TempDir temp;
  fs::path log = temp.path / "opened.log";
  fs::path program = temp.path / "fake-open";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  }
  fs::permissions(program, fs::perms::owner_all);

  XdgOpener opener(program.string());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(opener.open(temp.path.string()).has_value());
  }

  // Wait (bounded) until every child has run and the reaper had its turn.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && (count_lines(log) < 20 || zombie_children() > 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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
