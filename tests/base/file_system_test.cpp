// remove_entry, which installs, sync and rollbacks use to take away a copy:
// it unlinks first and treats a name as a folder only when the kernel says
// so, never following a link and keeping every failure it is given, never
// entering another file system, and holding a few descriptors at any depth.
#include "base/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/descriptor_limit.h"
#include "support/files.h"
#include "support/injecting_fs.h"
#include "support/mount.h"
#include "support/ordinary_user.h"
#include "support/temp_dir.h"

namespace norvelta::base {
namespace {

namespace fs = std::filesystem;

class RemoveEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test_support::make_temp_folder("norvelta-remove");
    fs::create_directories(dir / "outside" / "keep");
    test_support::write_file(dir / "outside" / "keep" / "data", "precious");
    fs::create_directories(dir / "tree" / "sub" / "deeper");
    test_support::write_file(dir / "tree" / "sub" / "deeper" / "x", "x");
    test_support::write_file(dir / "tree" / "top", "t");
    fs::create_directory_symlink(dir / "outside", dir / "tree" / "sub" / "to-outside");
    fs::create_directory(dir / "tree" / "empty");
    test_support::write_file(dir / "file", "f");
    fs::create_directory_symlink(dir / "outside", dir / "folder-link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bool present(const char* name) const { return fs::exists(fs::symlink_status(dir / name)); }
  fs::path dir;
};

TEST_F(RemoveEntryTest, RemovesFilesLinksAndTreesWithoutFollowingLinks) {
  UniqueFd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at);
  for (const char* name : {"file", "folder-link", "dangling", "tree"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(remove_entry(real_fs(), at.get(), name), 0);
    EXPECT_FALSE(present(name));
  }
  EXPECT_EQ(test_support::read_file(dir / "outside" / "keep" / "data"), "precious");
  EXPECT_EQ(remove_entry(real_fs(), at.get(), "missing"), ENOENT);
  // A full path works as well.
  fs::create_directories(dir / "again" / "a");
  EXPECT_EQ(remove_entry(real_fs(), AT_FDCWD, (dir / "again").c_str()), 0);
  EXPECT_FALSE(present("again"));
}

TEST_F(RemoveEntryTest, OnlyAFolderMakesARefusedUnlinkARecursiveRemoval) {
  struct Case {
    const char* name;
    int unlink_error;  // what unlink of `name` answers
    int expected;
    bool removed;
  };
  const Case cases[] = {
      {"file", EPERM, EPERM, false},         // a protected file stays, with the kernel's answer
      {"file", EACCES, EACCES, false}, {"folder-link", EPERM, EPERM, false},  // a link is never opened as a folder
      {"tree", EACCES, EACCES, false}, {"tree", EPERM, 0, true},  // POSIX allows EPERM for a folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.unlink_error));
    test_support::InjectingFs injecting;
    const std::string path = (dir / c.name).string();
    injecting.hook = [&](const std::string& op, const std::string& name) {
      return op == "unlink" && name == path ? c.unlink_error : 0;
    };
    EXPECT_EQ(remove_entry(injecting, AT_FDCWD, path.c_str()), c.expected);
    EXPECT_EQ(present(c.name), !c.removed);
  }
  EXPECT_EQ(test_support::read_file(dir / "outside" / "keep" / "data"), "precious");
}

TEST_F(RemoveEntryTest, ACrashAtAnyStepLeavesWhatWasNotYetRemoved) {
  test_support::InjectingFs counting;
  fs::copy(dir / "tree", dir / "probe", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  ASSERT_EQ(remove_entry(counting, AT_FDCWD, (dir / "probe").c_str()), 0);
  const std::size_t steps = counting.operations();
  for (std::size_t n = 1; n <= steps; ++n) {
    SCOPED_TRACE(n);
    fs::copy(dir / "tree", dir / "probe", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    test_support::InjectingFs crashing;
    crashing.crash_at = n;
    EXPECT_EQ(remove_entry(crashing, AT_FDCWD, (dir / "probe").c_str()), EIO);
    EXPECT_TRUE(present("probe"));
    EXPECT_EQ(remove_entry(real_fs(), AT_FDCWD, (dir / "probe").c_str()), 0);
  }
  EXPECT_EQ(test_support::read_file(dir / "outside" / "keep" / "data"), "precious");
}

TEST_F(RemoveEntryTest, AFolderOnAnotherDeviceIsNeverEntered) {
  // Where the folder that inspections place on another device lies, and a
  // file below it that must survive.
  const struct {
    const char* foreign;
    const char* kept;
  } cases[] = {{"", "top"}, {"sub", "sub/deeper/x"}, {"sub/deeper", "sub/deeper/x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.foreign);
    fs::copy(dir / "tree", dir / "probe", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    test_support::InjectingFs seam;
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "probe" / c.foreign).c_str(), &st), 0);
    seam.mounted.emplace(st.st_dev, st.st_ino);
    EXPECT_EQ(remove_entry(seam, AT_FDCWD, (dir / "probe").c_str()), EXDEV);
    EXPECT_EQ(test_support::read_file(dir / "probe" / c.kept), c.kept == std::string("top") ? "t" : "x");
    EXPECT_EQ(remove_entry(real_fs(), AT_FDCWD, (dir / "probe").c_str()), 0);
  }
}

// A mount inside the tree, or the removed folder being one, stops the
// removal and stays whole: another file system, and a folder of the same
// file system bind-mounted there, which has its parent's device and is
// told apart by its mount alone (a person's project shown in a skill).
TEST_F(RemoveEntryTest, AMountedFileSystemStopsTheRemovalAndStaysWhole) {
  const fs::path mount_point = dir / "copy" / "sub" / "mnt";
  const fs::path project = dir / "project";
  const std::string refused = "cannot remove " + mount_point.string() + ": another file system is mounted there";
  // The removal through the seam, the plain one, and one of the mount point
  // itself.
  const struct {
    const char* label;
    std::function<std::string()> remove;
    std::string expected;
  } ways[] = {
      {"remove_entry", [&] { return std::to_string(remove_entry(real_fs(), AT_FDCWD, (dir / "copy").c_str())); },
       std::to_string(EXDEV)},
      {"remove_tree",
       [&] {
         auto removed = remove_tree(dir / "copy");
         return removed ? std::string("removed") : removed.error().text();
       },
       refused},
      {"remove_tree of the mount point",
       [&] {
         auto removed = remove_tree(mount_point);
         return removed ? std::string("removed") : removed.error().text();
       },
       refused},
  };
  for (bool bind : {false, true}) {
    for (const auto& way : ways) {
      SCOPED_TRACE(::testing::Message() << way.label << (bind ? ", a bind mount" : ", a tmpfs"));
      test_support::write_file(dir / "copy" / "top", "t");
      std::optional<test_support::ScopedMount> mount;
      if (bind) {
        mount.emplace(mount_point, "keep", "precious", project);
      } else {
        mount.emplace(mount_point, "keep", "precious");
      }
      if (!mount->mounted()) GTEST_SKIP() << mount->why_not();
      if (bind) {
        struct stat inside {};
        struct stat holder {};
        ASSERT_EQ(::stat(mount_point.c_str(), &inside), 0);
        ASSERT_EQ(::stat(mount_point.parent_path().c_str(), &holder), 0);
        ASSERT_EQ(inside.st_dev, holder.st_dev) << "the bind mount should share its parent's device";
      }
      std::string answer = way.remove();
      EXPECT_EQ(answer, way.expected);
      EXPECT_TRUE(mount->holds("keep", "precious"));
      if (bind) {
        EXPECT_EQ(test_support::read_file(project / "keep"), "precious");
      }
      mount->unmount();
      EXPECT_EQ(remove_entry(real_fs(), AT_FDCWD, (dir / "copy").c_str()), 0);
      if (bind) {
        EXPECT_EQ(test_support::read_file(project / "keep"), "precious");
      }
    }
  }
}

// Folders the person made read-only, or closed to search, are given back
// write and search permission so they can be emptied, as an ordinary user
// meets them (root passes every check). A folder of another user is never
// changed, nor a folder that a link inside the tree points to.
TEST_F(RemoveEntryTest, OpensUpOnlyThePersonsOwnFolders) {
  const fs::path outside = dir / "outside" / "keep";
  const struct {
    const char* label;
    const char* folder;  // below "tree"; "" for the removed folder itself
    mode_t mode;
    bool others;  // the folder stays root's
    int answer;
  } cases[] = {
      {"a read-only folder", "sub", 0555, false, 0},
      {"the removed folder read-only", "", 0555, false, 0},
      {"a folder closed to search", "sub/deeper", 0644, false, 0},
      {"the removed folder closed to search", "", 0644, false, 0},
      {"another user's read-only folder", "sub", 0555, true, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.others && ::geteuid() != 0) continue;  // only root can leave a folder to another user
    fs::copy(dir / "tree", dir / "probe", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path folder = c.folder[0] ? dir / "probe" / c.folder : dir / "probe";
    if (c.others) {
      ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    }
    {
      test_support::OrdinaryUser user(dir, c.others ? std::vector<fs::path>{folder} : std::vector<fs::path>{});
      if (!user.ready()) GTEST_SKIP() << user.why_not();
      ASSERT_EQ(::chmod(outside.c_str(), 0555), 0);
      if (!c.others) {
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
      }
      EXPECT_EQ(remove_entry(real_fs(), AT_FDCWD, (dir / "probe").c_str()), c.answer);
    }
    struct stat st {};
    EXPECT_EQ(::lstat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u) << "a link's target was changed";
    EXPECT_EQ(test_support::read_file(outside / "data"), "precious");
    if (c.answer == 0) {
      EXPECT_FALSE(present("probe"));
    } else {
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode) << "another user's folder was changed";
      EXPECT_EQ(remove_entry(real_fs(), AT_FDCWD, (dir / "probe").c_str()), 0);
    }
    ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
  }
}

TEST_F(RemoveEntryTest, AnyDepthTakesAFewDescriptors) {
  // Far deeper than the descriptors the process may open below.
  ASSERT_TRUE(test_support::make_deep_folders(dir / "deep", 200));
  int answer = -1;
  {
    test_support::DescriptorLimit limit(64);
    answer = remove_entry(real_fs(), AT_FDCWD, (dir / "deep").c_str());
  }
  EXPECT_EQ(answer, 0);
  EXPECT_FALSE(present("deep"));
}

}  // namespace
}  // namespace norvelta::base
