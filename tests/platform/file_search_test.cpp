/*
 * Runs the locate-based file name search against small shell scripts and checks both the arguments
 * it passes and how it turns output, exit status and signals into paths or a FileSearchFailure.
 * The scripts go through tool(), which writes one into the test's own folder and returns the
 * LocateSetup that LocateFileNameSearch then runs. Detection is checked twice over the same
 * candidates, directly and through a search built from them, so the two must agree. The other
 * tests feed literal text to the mount table parser and the splitter, or compare results with the
 * real machine.
 */
#include "platform/file_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/files.h"
#include "support/temp_dir.h"

namespace norvelta::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands a small shell script in for the locate program.
class FileSearchTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_support::make_temp_folder("file-search-test"); }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call overwrites the same fake-locate, so a setup kept from an earlier call would run the
  // newest script. fake.db is only named here, not created.
  LocateSetup tool(std::string_view body, std::chrono::milliseconds limit = 20s) {
    auto program = dir_ / "fake-locate";
    test_support::write_script(program, body);
    return {program, dir_ / "fake.db", limit};
  }

  fs::path dir_;
};

TEST_F(FileSearchTest, SuccessListsPathsWithTheirRawBytes) {
  auto args = dir_ / "args";
  // The script records its arguments before it prints results. The printed list holds an empty
  // piece, a byte (octal 377, 0xFF) that is not valid UTF-8, two names that merely contain
  // SKILL.md, and a last path with no closing zero.
  auto setup = tool("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args.string() +
                    "'; printf '/a/SKILL.md\\0\\0/b\\377/SKILL.md\\0/x/MY-SKILL.md\\0/y/SKILL.md.bak\\0/c/SKILL.md'");
  auto found = LocateFileNameSearch(setup).find_named("SKILL.md");
  ASSERT_TRUE(found) << found.error().text;
  // Only exact names are kept (plocate matches the pattern as a substring).
  EXPECT_EQ(*found, (std::vector<fs::path>{"/a/SKILL.md", "/b\xFF/SKILL.md", "/c/SKILL.md"}));
  std::ifstream in(args);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // An exact, whole-name match with zero-separated output of existing files.
  EXPECT_EQ(text, "-d\n" + (dir_ / "fake.db").string() + "\n-0\n-e\n-b\n\\SKILL.md\n");
}

TEST_F(FileSearchTest, OutcomesMapOntoFailures) {
  using Kind = FileSearchFailure::Kind;
  // Failures carry the program's path. It can be built before any script exists because tool()
  // uses this same name every time.
  std::string program = (dir_ / "fake-locate").string();
  // Status 1 counts as an empty success only when the script printed nothing at all: text on
  // stderr or a path on stdout turns the same status into a failure. The failure text describes
  // the status or signal, not what the script wrote.
  struct Case {
    const char* script;
    std::optional<FileSearchFailure> failure;  // nullopt: an empty success
  } cases[] = {
      {"exit 1", std::nullopt},  // locate's "nothing found"
      {"echo 'database missing' >&2; exit 1", FileSearchFailure{Kind::failed, "exit status: 1", program}},
      {"printf '/x/SKILL.md'; exit 1", FileSearchFailure{Kind::failed, "exit status: 1", program}},
      {"exit 3", FileSearchFailure{Kind::failed, "exit status: 3", program}},
      {"kill -TERM $$", FileSearchFailure{Kind::failed, "signal: 15 (SIGTERM)", program}},
      {"kill -KILL $$", FileSearchFailure{Kind::failed, "signal: 9 (SIGKILL)", program}},
  };
  for (const auto& c : cases) {
    auto found = LocateFileNameSearch(tool(c.script)).find_named("SKILL.md");
    if (!c.failure) {
      ASSERT_TRUE(found) << c.script;
      EXPECT_TRUE(found->empty());
    } else {
      ASSERT_FALSE(found) << c.script;
      EXPECT_EQ(found.error(), *c.failure) << c.script;
    }
  }
}

TEST_F(FileSearchTest, MissingToolCannotStartAndAHangingToolIsKilled) {
  // A setup given directly skips detection, so the absent program shows up as cannot_start rather
  // than unavailable.
  auto missing = LocateFileNameSearch(LocateSetup{dir_ / "no-such-locate", std::nullopt}).find_named("SKILL.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            (FileSearchFailure{FileSearchFailure::Kind::cannot_start, "No such file or directory (os error 2)",
                               (dir_ / "no-such-locate").string()}));

  // The background sleep inherits the script's output. A search that killed only the shell and
  // then read to the end of that output would wait about 100 seconds, not 200 ms.
  auto hung = LocateFileNameSearch(tool("sleep 100 & sleep 100", 200ms)).find_named("SKILL.md");
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), (FileSearchFailure{FileSearchFailure::Kind::failed, "signal: 9 (SIGKILL)",
                                             (dir_ / "fake-locate").string()}));
}

TEST_F(FileSearchTest, NoInstalledToolIsUnavailableAndDetectionPicksTheFirstCompletePair) {
  auto program = tool("exit 1").program;
  auto database = dir_ / "present.db";
  // An empty file is enough: detection picks this pair in the last case without needing any
  // content.
  test_support::write_file(database, "");
  struct Case {
    std::vector<LocateSetup> candidates;
    std::optional<fs::path> picked;  // nullopt: nothing is installed
  } cases[] = {
      {{}, std::nullopt},
      {{{dir_ / "no-tool", database}}, std::nullopt},
      {{{program, dir_ / "no.db"}}, std::nullopt},
      {{{program, dir_ / "no.db"}, {program, database}}, database},
  };
  for (const auto& c : cases) {
    auto detected = detect_locate(c.candidates);
    auto found = LocateFileNameSearch(c.candidates).find_named("SKILL.md");
    if (!c.picked) {
      ASSERT_FALSE(detected);
      EXPECT_EQ(detected.error(), ENOENT);
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), (FileSearchFailure{FileSearchFailure::Kind::unavailable,
                                                  "No such file or directory (os error 2)", ""}));
    } else {
      ASSERT_TRUE(detected);
      // Both candidates of the last case share one program, so the database is what tells which
      // pair was picked.
      EXPECT_EQ(detected->database, c.picked);
      ASSERT_TRUE(found) << found.error().text;  // the fake finds nothing
      EXPECT_TRUE(found->empty());
    }
  }
}

TEST(MountPoints, FifthFieldWithEscapesDecoded) {
  // Escapes are three octal digits: \040 is 32, a space, and \134 is 92, a backslash. The last row
  // has too few fields and adds no entry.
  std::string_view table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:35 / /home/u/net\\040share rw - nfs srv:/x rw\n"
      "41 22 0:36 / /home/u/back\\134slash rw - tmpfs tmpfs rw\n"
      "bad line\n";
  EXPECT_EQ(parse_mount_points(table), (std::vector<std::string>{"/", "/home/u/net share", "/home/u/back\\slash"}));
  // This process's own table always holds the root.
  auto mine = mount_points();
  EXPECT_NE(std::find(mine.begin(), mine.end(), "/"), mine.end());
}

TEST(FileSearch, DetectionNeedsBothToolAndDatabase) {
  // Whatever this machine has installed, detection must agree with the disk.
  auto setup = detect_locate();
  // A detected setup may come without a database; then only the program is checked.
  if (setup) {
    EXPECT_TRUE(fs::exists(setup->program));
    if (setup->database) {
      EXPECT_TRUE(fs::exists(*setup->database));
    }
  } else {
    EXPECT_EQ(setup.error(), ENOENT);
    auto found = LocateFileNameSearch().find_named("SKILL.md");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(),
              (FileSearchFailure{FileSearchFailure::Kind::unavailable, "No such file or directory (os error 2)", ""}));
  }
}

TEST(SplitZeroSeparated, DropsEmptyPieces) {
  EXPECT_TRUE(split_zero_separated("").empty());
  // The length is needed: built from the pointer alone, the view would end at the leading zero and
  // be empty. The five bytes are zero, a, zero, zero, b, so the final piece is kept without a
  // terminator.
  EXPECT_EQ(split_zero_separated(std::string_view("\0a\0\0b", 5)), (std::vector<fs::path>{"a", "b"}));
}

}  // namespace
}  // namespace norvelta::platform
