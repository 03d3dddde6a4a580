// Starting a command in a terminal window: the terminal gets exactly
// "-e sh -c <command>", and a terminal that cannot be started is reported.
#include "platform/terminal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/files.h"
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
            (std::vector<std::string>{"x-terminal-emulator", "-e", "sh", "-c", "cd '/a b' && exec '/bin/x' '$y'"}));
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
  EXPECT_EQ(read_when_complete(record), "[-e][sh][-c][" + command + "]");
}

TEST(TerminalTest, ATerminalThatCannotStartIsAnError) {
  XTerminal terminal("/nonexistent/x-terminal-emulator");
  auto started = terminal.run_in_terminal("true");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No such file or directory (os error 2)");
}

TEST(TerminalTest, RecordingTerminal) {
  RecordingTerminal terminal;
  ASSERT_TRUE(terminal.run_in_terminal("one"));
  terminal.fail_with("refused");
  auto second = terminal.run_in_terminal("two");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "refused");
  EXPECT_EQ(terminal.commands(), (std::vector<std::string>{"one"}));
}

}  // namespace
}  // namespace norvelta::platform
