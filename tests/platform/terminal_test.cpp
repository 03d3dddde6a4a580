// Starting a command in a terminal window: the terminal gets exactly
// "-e sh -c <script> sh <command>", the window stays open after the command,
// and a terminal that cannot be started or ends unsuccessfully at once is
// reported.
#include "platform/terminal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"

namespace norvelta::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::read_file;
using test_support::TempDir;
using test_support::write_script;

std::string read_when_complete(const fs::path& path) {
  // The terminal runs detached; wait (bounded) for it to finish its record.
  for (int i = 0; i < 250; ++i) {
    if (fs::exists(path.native() + ".done")) break;
    std::this_thread::sleep_for(20ms);
  }
  return read_file(path);
}

TEST(TerminalTest, ArgumentVector) {
  EXPECT_EQ(terminal_argv("cd '/a b' && exec '/bin/x' '$y'"),
            (std::vector<std::string>{"x-terminal-emulator", "-e", "sh", "-c", kept_open_script(), "sh",
                                      "cd '/a b' && exec '/bin/x' '$y'"}));
}

TEST(TerminalTest, StartsTheTerminalWithTheCommandAsOneArgument) {
  TempDir tmp;
  fs::path record = tmp.path / "args";
  fs::path fake = tmp.path / "fake-terminal";
  write_script(fake, "for a in \"$@\"; do printf '[%s]' \"$a\" >> '" + record.native() + "'; done\n: > '" +
                         record.native() + ".done'");
  XTerminal terminal(fake.native());
  std::string command = "cd '/tmp/it'\\''s' && exec '/bin/echo' \"x\"\nnext";
  ASSERT_TRUE(terminal.run_in_terminal(command));
  EXPECT_EQ(read_when_complete(record), "[-e][sh][-c][" + kept_open_script() + "][sh][" + command + "]");
}

// The window stays open after the command, even one that replaces its shell
// with `exec` and fails: its last words and its status stay readable.
TEST(TerminalTest, TheWindowWaitsForEnterAfterTheCommandEnds) {
  TempDir tmp;
  fs::path screen = tmp.path / "screen";
  fs::path fake = tmp.path / "fake-terminal";
  // A terminal that runs what follows -e with its screen in a file and a
  // keyboard that presses Enter once the status line is there.
  write_script(fake, "shift; fifo='" + (tmp.path / "keys").native() +
                         "'; mkfifo \"$fifo\"\n"
                         "( until grep -q 'Press Enter' '" +
                         screen.native() +
                         "' 2>/dev/null; do sleep 0.02; done; "
                         "echo > \"$fifo\" ) &\n"
                         "\"$@\" <> \"$fifo\" > '" +
                         screen.native() + "' 2>&1; : > '" + screen.native() + ".done'");
  XTerminal terminal(fake.native());
  ASSERT_TRUE(terminal.run_in_terminal("cd / && exec sh -c 'echo agent: not logged in; exit 7'"));
  EXPECT_EQ(read_when_complete(screen),
            "agent: not logged in\n\nThe command ended with status 7. Press Enter to close this window.\n");
}

TEST(TerminalTest, ATerminalThatEndsUnsuccessfullyAtOnceDidNotOpen) {
  TempDir tmp;
  fs::path release = tmp.path / "release";
  struct Case {
    std::string body;
    std::optional<TerminalFailure> failure;
  } cases[] = {
      {"exit 0", std::nullopt},  // handed the window to a terminal server
      {"exit 1", TerminalFailure{TerminalFailure::Kind::did_not_open, "exit status: 1"}},
      {"kill -TERM $$", TerminalFailure{TerminalFailure::Kind::did_not_open, "signal: 15 (SIGTERM)"}},
      // Still running when the grace period ends: its window is open. It
      // also ends once the test's folder is gone, should the test remove it
      // before the terminal saw the release.
      {"until [ -e '" + release.native() + "' ] || [ ! -d '" + tmp.path.native() + "' ]; do sleep 0.02; done; exit 1",
       std::nullopt},
  };
  for (const auto& c : cases) {
    fs::path fake = tmp.path / "fake-terminal";
    write_script(fake, c.body);
    // A long grace for terminals that end, a short one for the one that stays.
    auto grace = c.body.starts_with("until") ? 100ms : 20s;
    auto started = XTerminal(fake.native(), grace).run_in_terminal("true");
    if (c.failure) {
      ASSERT_FALSE(started) << c.body;
      EXPECT_EQ(started.error(), *c.failure) << c.body;
    } else {
      EXPECT_TRUE(started) << c.body;
    }
  }
  test_support::write_file(release, "");
}

TEST(TerminalTest, ATerminalThatCannotStartIsAnError) {
  XTerminal terminal("/nonexistent/x-terminal-emulator");
  auto started = terminal.run_in_terminal("true");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            (TerminalFailure{TerminalFailure::Kind::cannot_start, "No such file or directory (os error 2)"}));
}

TEST(TerminalTest, RecordingTerminal) {
  RecordingTerminal terminal;
  ASSERT_TRUE(terminal.run_in_terminal("one"));
  terminal.fail_with("refused");
  auto second = terminal.run_in_terminal("two");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (TerminalFailure{TerminalFailure::Kind::cannot_start, "refused"}));
  terminal.fail_to_open();
  EXPECT_EQ(terminal.run_in_terminal("three").error().kind, TerminalFailure::Kind::did_not_open);
  terminal.fail_with("");
  ASSERT_TRUE(terminal.run_in_terminal("four"));
  EXPECT_EQ(terminal.commands(), (std::vector<std::string>{"one", "four"}));
}

}  // namespace
}  // namespace norvelta::platform
