// Safe reads, non-replacing renames and link-safe removal.
#include "base/fs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "support/descriptor_limit.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace norvelta::base {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = test_support::make_temp_folder("norvelta-fs"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static void write(const fs::path& path, const std::string& text) { test_support::write_file(path, text); }
  static std::string read(const fs::path& path) { return test_support::read_file(path); }
  fs::path dir;
};

TEST_F(FsTest, OpenRegularRefusesWhatIsNotAFileWithoutBlocking) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "folder");
  // A blocking open of a FIFO with no writer would never return; the alarm
  // turns such a regression into a failure instead of a hung test run.
  ::alarm(20);
  for (const char* name : {"fifo", "zero", "folder"}) {
    auto file = open_regular(dir / name);
    ASSERT_FALSE(file.has_value()) << name;
    EXPECT_EQ(file.error(), "not a regular file") << name;
    EXPECT_EQ(file.error().kind(), ErrorKind::not_regular_file) << name;
  }
  ::alarm(0);
  auto missing = open_regular(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // The errno travels beside the text, and through read_regular_file.
  EXPECT_EQ(missing.error().kind(), ErrorKind::os);
  EXPECT_EQ(missing.error().code(), ENOENT);
  auto folder = read_regular_file(dir / "folder", 10);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), ErrorKind::not_regular_file);
}

TEST_F(FsTest, OpenRegularFollowsLinksOnlyWhenAsked) {
  write(dir / "file", "content");
  fs::create_symlink(dir / "file", dir / "link");
  EXPECT_TRUE(open_regular(dir / "link", Follow::links).has_value());
  auto refused = open_regular(dir / "link", Follow::no_final_link);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Too many levels of symbolic links (os error 40)");
}

TEST_F(FsTest, ReadUpToReadsTheLimitPlusOne) {
  write(dir / "file", "0123456789");
  struct Case {
    std::size_t limit;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{4, "01234"}, {9, "0123456789"}, {10, "0123456789"}, {100, "0123456789"}}) {
    auto data = read_regular_file(dir / "file", c.limit);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, c.expected) << c.limit;
  }
}

TEST_F(FsTest, RenameNoReplace) {
  write(dir / "a", "A");
  write(dir / "b", "B");
  EXPECT_EQ(rename_noreplace(dir / "a", dir / "b"), EEXIST);
  EXPECT_EQ(read(dir / "a"), "A");
  EXPECT_EQ(read(dir / "b"), "B");
  EXPECT_EQ(rename_noreplace(dir / "a", dir / "c"), 0);
  EXPECT_EQ(read(dir / "c"), "A");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST_F(FsTest, RemoveTreeNeverFollowsLinks) {
  fs::create_directories(dir / "outside" / "keep");
  write(dir / "outside" / "keep" / "data", "precious");
  write(dir / "outside" / "file", "precious");
  fs::create_directories(dir / "tree" / "sub" / "deeper");
  write(dir / "tree" / "sub" / "deeper" / "x", "x");
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "sub" / "to-outside");
  fs::create_symlink(dir / "outside" / "file", dir / "tree" / "to-file");

  ASSERT_TRUE(remove_tree(dir / "tree").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(read(dir / "outside" / "keep" / "data"), "precious");
  EXPECT_EQ(read(dir / "outside" / "file"), "precious");

  // A link given as the root is removed itself, not its target.
  fs::create_directory_symlink(dir / "outside", dir / "root-link");
  ASSERT_TRUE(remove_tree(dir / "root-link").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "root-link")));
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep" / "data"));

  EXPECT_TRUE(remove_tree(dir / "missing").has_value());
}

TEST_F(FsTest, RemoveTreeTakesAnyDepthWithAFewDescriptors) {
  // 3000 nested folders, each with a file: far deeper than any path the
  // system accepts, and than the descriptors the process may open below.
  fs::create_directory(dir / "deep");
  UniqueFd at(::open((dir / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at);
  for (int level = 0; level < 3000; ++level) {
    ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0) << level;
    UniqueFd file(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file) << level;
    UniqueFd child(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(child) << level;
    at = std::move(child);
  }
  at = UniqueFd();
  {
    test_support::DescriptorLimit limit(8);
    auto removed = remove_tree(dir / "deep");
    ASSERT_TRUE(removed) << removed.error();
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "deep")));
}

}  // namespace
}  // namespace norvelta::base
