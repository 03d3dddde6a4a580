// Looking agent programs up on PATH and probing them: which candidates
// qualify, which PATH entries are ignored, and that a probe which hangs is
// killed and counts as unavailable.
#include "platform/programs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "support/environment.h"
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

// Whether a process still runs; a zombie waiting for its parent (or for
// init, for a reparented grandchild) has ended.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold spaces and parentheses, so the search runs from the
  // end. In "812 (sleep) Z 1" the last ) is at index 10 and the state at index 12.
  auto close = stat.rfind(')');
  // A process that is gone has no stat file, which leaves the text empty and counts as not
  // running.
  if (stat.empty() || close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// The first two entries must be passed over without ending the search. The fourth holds a usable
// program too, so getting the third shows that PATH order decides.
TEST(FindProgramOnPathTest, SkipsCandidatesThatAreNotExecutableFiles) {
  TempDir tmp;
  write_script(tmp.path / "a" / "codex", "exit 0", 0644);  // no execute bit
  fs::create_directories(tmp.path / "b" / "codex");       // a folder
  fs::path real = write_script(tmp.path / "c" / "codex", "exit 0", 0700);
  write_script(tmp.path / "d" / "codex", "exit 0");
  std::string path = (tmp.path / "a").native() + ":" + (tmp.path / "b").native() + ":" + (tmp.path / "c").native() +
                     ":" + (tmp.path / "d").native();
  EXPECT_EQ(find_program_on_path("codex", path), real);
}

TEST(FindProgramOnPathTest, AnyExecuteBitQualifies) {
  TempDir tmp;
  // Mode 0601 gives the owner read and write but no execute; only others may run it. An ordinary
  // user who owns the file could not start it, yet it is returned, so the lookup goes by the mode
  // bits and not by the caller's own access.
  fs::path other_only = write_script(tmp.path / "bin" / "codex", "exit 0", 0601);
  EXPECT_EQ(find_program_on_path("codex", tmp.path.native() + "/bin"), other_only);
}

TEST(FindProgramOnPathTest, SymbolicLinkResolvesToItsTarget) {
  TempDir tmp;
  fs::path target = write_script(tmp.path / "opt" / "claude-1.2" / "claude-bin", "exit 0");
  fs::create_directories(tmp.path / "bin");
  fs::create_symlink(target, tmp.path / "bin" / "claude");
  fs::create_symlink(tmp.path / "nowhere", tmp.path / "bin" / "codex");  // dangling: skipped
  // The result is the link's target, so its file name (claude-bin) can differ from the name asked
  // for.
  EXPECT_EQ(find_program_on_path("claude", (tmp.path / "bin").native()), target);
  EXPECT_EQ(find_program_on_path("codex", (tmp.path / "bin").native()), std::nullopt);
}

TEST(FindProgramOnPathTest, EmptyAndRelativeEntriesAreSkipped) {
  TempDir tmp;
  // A program reachable through the working folder must not be picked up,
  // neither through an empty entry nor through a relative one.
  write_script(tmp.path / "codex", "exit 0");
  write_script(tmp.path / "rel" / "codex", "exit 0");
  fs::path absolute = write_script(tmp.path / "abs" / "codex", "exit 0");
  // The working folder belongs to the whole process. It is restored before the checks and before
  // the temporary folder goes away, or later tests would run in a folder that no longer exists.
  fs::path saved = fs::current_path();
  fs::current_path(tmp.path);
  // A leading colon makes an empty first entry, which by shell convention means the working
  // folder, where a codex is waiting.
  auto empty_first = find_program_on_path("codex", ":" + (tmp.path / "abs").native());
  auto relative_first = find_program_on_path("codex", "rel:./rel:" + (tmp.path / "abs").native());
  // This splits into rel, an empty entry and a dot, and each of them would reach a codex from the
  // working folder.
  auto only_relative = find_program_on_path("codex", "rel::.");
  fs::current_path(saved);
  EXPECT_EQ(empty_first, absolute);
  EXPECT_EQ(relative_first, absolute);
  EXPECT_EQ(only_relative, std::nullopt);
}

TEST(FindProgramOnPathTest, UnsetOrEmptyPathFindsNothing) {
  // A fallback to a built-in search path, such as execvp uses when PATH is unset, would find sh
  // here.
  EXPECT_EQ(find_program_on_path("sh", std::nullopt), std::nullopt);
  EXPECT_EQ(find_program_on_path("sh", ""), std::nullopt);
}

TEST(SystemProgramFinderTest, ReadsPathFromTheInjectedEnvironment) {
  TempDir tmp;
  fs::path program = write_script(tmp.path / "bin" / "cursor", "exit 0");
  base::MapEnvironment env({{"PATH", (tmp.path / "bin").native()}});
  base::ScopedEnvironment scoped(env);
  SystemProgramFinder finder;
  EXPECT_EQ(finder.find_executable("cursor"), program);
  EXPECT_EQ(finder.find_executable("codex"), std::nullopt);
  // The same finder is asked again under an environment without PATH. Finding nothing now shows
  // that PATH is read at each lookup, not remembered from the first.
  base::MapEnvironment no_path;
  base::ScopedEnvironment unset(no_path);
  EXPECT_EQ(finder.find_executable("cursor"), std::nullopt);
}

TEST(ProbeProgramTest, OnlyANormalExitWithStatusZeroCounts) {
  TempDir tmp;
  fs::path args_file = tmp.path / "args";
  fs::path recorder =
      write_script(tmp.path / "ok", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + args_file.native() + "'; done");
  // The recorder appends, so the exact content below also shows that the program ran just once.
  EXPECT_TRUE(probe_program(recorder, {"agent", "--help"}, 5s));
  EXPECT_EQ(read_file(args_file), "agent\n--help\n");

  // A failing status, a signal, a missing file and a file without an execute bit all give the same
  // plain false; the caller learns no reason.
  EXPECT_FALSE(probe_program(write_script(tmp.path / "fails", "exit 1"), {"--version"}, 5s));
  EXPECT_FALSE(probe_program(write_script(tmp.path / "signalled", "kill -TERM $$"), {"--version"}, 5s));
  EXPECT_FALSE(probe_program(tmp.path / "missing", {"--version"}, 5s));
  EXPECT_FALSE(probe_program(write_script(tmp.path / "noexec", "exit 0", 0644), {"--version"}, 5s));
}

TEST(ProbeProgramTest, AProbeOverItsLimitIsKilledWithItsChildren) {
  TempDir tmp;
  fs::path pids = tmp.path / "pids";
  // The probe leaves a grandchild behind as well; both must be gone.
  fs::path sleeper = write_script(tmp.path / "sleepy", "sleep 30 & echo $! > '" + pids.native() + "'\necho $$ >> '" +
                                                           pids.native() + "'\nwait");
  // The script's wait keeps the shell itself alive past the 300 ms limit. It writes the background
  // sleep's id first and its own second, the order in which they are read back.
  EXPECT_FALSE(probe_program(sleeper, {"--version"}, 300ms));
  std::istringstream in(read_file(pids));
  // Both stay zero if the script was killed before it wrote its ids; the assertions then stop the
  // test before either is looked up.
  pid_t grandchild = 0, child = 0;
  in >> grandchild >> child;
  ASSERT_GT(grandchild, 0);
  ASSERT_GT(child, 0);
  // SIGKILL is delivered asynchronously; give the grandchild a moment.
  bool gone = false;
  // Polls up to 100 times, 20 ms apart, so about two seconds at most.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !running(grandchild) && !running(child);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST(ProbeProgramTest, AHelperLeftRunningDoesNotSpoilAProbeThatAnswered) {
  TempDir tmp;
  fs::path pids = tmp.path / "pids";
  // Programs sometimes start a background helper (an update check, say)
  // that keeps the probe's output open; the probe's own exit status counts.
  fs::path probe = write_script(tmp.path / "codex", "sleep 30 & echo $! > '" + pids.native() + "'\nexit 0");
  // The 20 s limit is shorter than the helper's 30 s sleep. A probe that waited for its output to
  // close would run into the limit and report false.
  bool available = probe_program(probe, {"--version"}, 20s);
  pid_t helper = 0;
  std::istringstream(read_file(pids)) >> helper;
  // The check matters: kill with process id 0 would send SIGKILL to the caller's own process
  // group, the test included.
  if (helper > 0) ::kill(helper, SIGKILL);
  EXPECT_TRUE(available);
}

TEST(RecordingProgramFinderTest, AnswersAsConfiguredAndRecords) {
  RecordingProgramFinder finder;
  // The last argument is the answer a later probe gives, so a program can be found and still fail
  // its probe.
  finder.install("codex", "/opt/codex/bin/codex", false);
  EXPECT_EQ(finder.find_executable("codex"), fs::path("/opt/codex/bin/codex"));
  EXPECT_EQ(finder.find_executable("claude"), std::nullopt);
  EXPECT_FALSE(finder.probe("/opt/codex/bin/codex", {"--version"}));
  // Lookups are recorded in order, including the one that found nothing.
  EXPECT_EQ(finder.lookups(), (std::vector<std::string>{"codex", "claude"}));
  ASSERT_EQ(finder.probes().size(), 1u);
  EXPECT_EQ(finder.probes()[0].args, (std::vector<std::string>{"--version"}));
}

}  // namespace
}  // namespace norvelta::platform
