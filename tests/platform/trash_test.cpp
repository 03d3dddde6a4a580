// The GIO Trash against a Trash of the test's own: HOME and XDG_DATA_HOME
// point into a temporary folder before GLib is first used (GLib reads and
// caches both at its first call), so nothing reaches the user's real Trash.
#include "platform/trash.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/files.h"
#include "support/glib_home.h"
#include "support/recording_platform.h"

namespace norvelta::platform {
namespace {

namespace fs = std::filesystem;

using test_support::glib_home_ready;
const fs::path& test_home() { return test_support::glib_test_home(); }

using test_support::read_file;
using test_support::write_file;

class GioTrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(glib_home_ready);
    work = test_home() / ("work-" + std::to_string(++counter));
    fs::create_directories(work);
    // Each test starts from an empty Trash, so names never collide with an
    // earlier test's (or an earlier repetition's) entries.
    std::error_code ec;
    fs::remove_all(test_home() / "data" / "Trash", ec);
  }
  fs::path trash_files() const { return test_home() / "data" / "Trash" / "files"; }
  fs::path trash_info() const { return test_home() / "data" / "Trash" / "info"; }

  static inline int counter = 0;
  fs::path work;
};

TEST_F(GioTrashTest, MovesAWholeFolderIntoTheFreedesktopTrash) {
  fs::path skill = work / "pdf-tools";
  fs::create_directories(skill / "scripts");
  write_file(skill / "SKILL.md", "---\nname: pdf\n---\n");
  write_file(skill / "scripts" / "run.sh", "echo hi\n");

  ASSERT_TRUE(GioTrash().move_to_trash(skill).has_value());

  EXPECT_FALSE(fs::exists(fs::symlink_status(skill)));
  ASSERT_TRUE(fs::is_directory(trash_files() / "pdf-tools"));
  EXPECT_EQ(read_file(trash_files() / "pdf-tools" / "SKILL.md"), "---\nname: pdf\n---\n");
  EXPECT_EQ(read_file(trash_files() / "pdf-tools" / "scripts" / "run.sh"), "echo hi\n");

  // The info file records where the folder came from, so the file manager
  // can restore it.
  std::string info = read_file(trash_info() / "pdf-tools.trashinfo");
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
  EXPECT_NE(info.find("Path=" + skill.string()), std::string::npos) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
}

TEST_F(GioTrashTest, TrashesALinkItselfAndNeverItsTarget) {
  fs::path target = work / "real";
  fs::create_directories(target);
  write_file(target / "keep.txt", "keep");
  fs::path link = work / "link-to-real";
  fs::create_directory_symlink(target, link);

  ASSERT_TRUE(GioTrash().move_to_trash(link).has_value());

  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(read_file(target / "keep.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(trash_files() / "link-to-real")));
}

TEST_F(GioTrashTest, SameNameTwiceKeepsBothCopies) {
  for (int round = 0; round < 2; ++round) {
    fs::path folder = work / "twin";
    fs::create_directories(folder);
    write_file(folder / "n.txt", std::to_string(round));
    ASSERT_TRUE(GioTrash().move_to_trash(folder).has_value());
  }
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(trash_files())) {
    if (entry.path().filename().string().starts_with("twin")) ++copies;
  }
  EXPECT_EQ(copies, 2);
}

TEST_F(GioTrashTest, AMissingPathFailsWithTheTrashText) {
  auto result = GioTrash().move_to_trash(work / "absent");
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
  EXPECT_FALSE(fs::exists(trash_info() / "absent.trashinfo"));
}

TEST(RecordingTrashTest, MovesIntoItsBinAndFailsOnRequest) {
  ASSERT_TRUE(glib_home_ready);
  fs::path root = test_home() / "recording";
  fs::create_directories(root / "bin");
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  RecordingTrash trash(root / "bin");
  trash.fail_for(root / "b", "no room");

  EXPECT_TRUE(trash.move_to_trash(root / "a").has_value());
  auto refused = trash.move_to_trash(root / "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "no room");

  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_TRUE(fs::exists(root / "b"));
  EXPECT_EQ(trash.requests(), (std::vector<fs::path>{root / "a", root / "b"}));
}

}  // namespace
}  // namespace norvelta::platform
