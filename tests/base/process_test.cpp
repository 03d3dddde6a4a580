/*
 * Runs real shell commands through run_process and spawn_detached and checks what comes back: exit
 * state, captured streams, error text and the processes left behind. A program that cannot be
 * started is an error, while one that fails, is killed or times out still yields a result with its
 * fields set. Tests about leftover processes pass a pid file to the shell as "$1" and then watch
 * that pid from outside.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace norvelta::base {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, ReportsExitCodesSignalsAndOutput) {
  auto ok = run_process({"sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->exited);
  EXPECT_EQ(ok->exit_code, 3);
  EXPECT_EQ(ok->term_signal, 0);
  EXPECT_FALSE(ok->timed_out);
  EXPECT_EQ(ok->out, "out");
  EXPECT_EQ(ok->err, "err");

  // "$$" is the shell's own pid, so the child itself dies by the signal and has no exit code to
  // report.
  auto killed = run_process({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_FALSE(killed->exited);
  EXPECT_EQ(killed->term_signal, SIGTERM);
}

TEST(RunProcess, StdinIsEmptyAndArgumentsAreNotShellExpanded) {
  // The word after the script becomes $0, so the last argument arrives as $1. The cat returns at
  // once only because stdin is at its end; otherwise its input would appear in front of the
  // expected text.
  auto result = run_process({"sh", "-c", "cat; printf '%s' \"$1\"", "sh", "$(echo no) * ;"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "$(echo no) * ;");
}

TEST(RunProcess, MissingProgramGivesOsErrorText) {
  // A bare name is looked up and an absolute path is not, yet both give the same error.
  auto missing = run_process({"norvelta-no-such-program-xyz"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto missing_path = run_process({"/nonexistent/dir/tool"});
  ASSERT_FALSE(missing_path);
  EXPECT_EQ(missing_path.error(), "No such file or directory (os error 2)");
}

TEST(RunProcess, WorkingFolderIsApplied) {
  auto dir = std::filesystem::temp_directory_path();
  auto result = run_process({"pwd"}, {.timeout = std::nullopt, .cwd = dir});
  ASSERT_TRUE(result) << result.error();
  // The temporary folder may be reached through a symlink, so the expected text uses its resolved
  // path.
  EXPECT_EQ(result->out, std::filesystem::canonical(dir).string() + "\n");
}

TEST(RunProcess, TimeoutKillsTheWholeProcessGroup) {
  test_support::TempDir temp("proc-test");
  const auto& dir = temp.path;
  auto pid_file = dir / "bg.pid";
  auto start = std::chrono::steady_clock::now();
  // The background sleep holds the output pipe open after its parent dies,
  // so only a group kill ends the wait.
  auto result = run_process({"sh", "-c", "sleep 100 & echo $! > \"$1\"; sleep 100", "sh", pid_file.string()},
                            {.timeout = 300ms, .cwd = std::nullopt});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->timed_out);
  EXPECT_FALSE(result->exited);
  EXPECT_EQ(result->term_signal, SIGKILL);
  // Far less than the 100 seconds of either sleep, so the wait cannot have ended by itself.
  EXPECT_LT(elapsed, 20s);

  std::ifstream in(pid_file);
  pid_t background = 0;
  in >> background;
  ASSERT_GT(background, 0);
  // The orphaned sleep is reparented and reaped by init; it must be gone
  // (or at most a zombie awaiting its new parent) shortly after the kill.
  bool gone = false;
  // At most 100 polls, 50 ms apart, give the process about five seconds to disappear.
  for (int i = 0; i < 100 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
    std::string content;
    std::getline(stat, content);
    // In /proc/<pid>/stat the state letter follows the command name in parentheses, so ") Z" marks
    // a zombie. A file that cannot be opened or read counts as gone.
    gone = !stat || content.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 4 MiB on each stream, interleaved, far beyond any pipe buffer.
  auto result = run_process({"sh", "-c",
                             "head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2; "
                             "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"},
                            {.timeout = 60s, .cwd = std::nullopt});
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->timed_out);
  // 4194304 + 1000000 bytes on each stream.
  EXPECT_EQ(result->out.size(), 5194304u);
  EXPECT_EQ(result->err.size(), 5194304u);
}

TEST(RunProcess, DiscardedOutputWaitsOnlyForTheChild) {
  test_support::TempDir temp("proc-test");
  auto pid_file = temp.path / "helper.pid";
  // The helper left running inherits the child's output; with the output
  // discarded only the child's own end is waited for.
  auto result =
      run_process({"sh", "-c", "sleep 100 & echo $! > \"$1\"; echo out; echo err >&2; exit 3", "sh", pid_file.string()},
                  {.timeout = 20s, .cwd = std::nullopt, .discard_output = true});
  pid_t helper = 0;
  std::ifstream(pid_file) >> helper;
  // Done before the assertions, because a failing ASSERT leaves the test and the helper would go
  // on sleeping. A pid still at 0 is skipped, since kill(0, ...) signals the caller's own process
  // group.
  if (helper > 0) ::kill(helper, SIGKILL);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->timed_out);
  EXPECT_TRUE(result->exited);
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->out, "");
  EXPECT_EQ(result->err, "");

  // Discarding the output does not switch off the timeout: the sleep is killed after 200 ms.
  auto slow = run_process({"sleep", "100"}, {.timeout = 200ms, .cwd = std::nullopt, .discard_output = true});
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->term_signal, SIGKILL);
}

TEST(SpawnDetached, LeavesNoZombie) {
  test_support::TempDir temp("proc-test");
  const auto& dir = temp.path;
  auto pid_file = dir / "child.pid";
  // The pid is written to a temporary name and then renamed, so the polling loop below never reads
  // a half-written number.
  ASSERT_TRUE(spawn_detached({"sh", "-c", "echo $$ > \"$1\".tmp && mv \"$1\".tmp \"$1\"", "sh", pid_file.string()}));
  pid_t child = 0;
  for (int i = 0; i < 200 && child == 0; ++i) {
    std::ifstream in(pid_file);
    if (!(in >> child)) {
      // A failed read may leave something other than a pid behind; zero keeps the loop polling.
      child = 0;
      std::this_thread::sleep_for(25ms);
    }
  }
  ASSERT_GT(child, 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // A zombie keeps its /proc entry until it is reaped, so the entry must vanish altogether here.
    gone = !std::filesystem::exists("/proc/" + std::to_string(child));
    if (!gone) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(gone) << "child " << child << " left behind (zombie?)";
  EXPECT_EQ(spawn_detached({"norvelta-no-such-program-xyz"}).error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace norvelta::base
