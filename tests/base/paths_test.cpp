// Component-wise path helpers and the home folder lookup.
#include "base/paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace norvelta::base {
namespace {

using Parts = std::vector<std::string>;

// Empty and "." components are dropped, but ".." is kept as a part of its own, so nothing is
// resolved: "/a/./b/../c" gives four parts. The leading slash leaves no trace either, which is why
// "//a//b/" and "a/b" give equal lists.
TEST(PathsTest, Components) {
  EXPECT_EQ(path_components("//a//b/"), (Parts{"a", "b"}));
  EXPECT_EQ(path_components("/a/./b/../c"), (Parts{"a", "b", "..", "c"}));
  EXPECT_EQ(path_components("."), Parts{});
  EXPECT_EQ(path_components("/"), Parts{});
  EXPECT_EQ(path_components("a/b"), (Parts{"a", "b"}));
}

// The base must match whole components, so "/home/ab" is not below "/home/a" although the text
// starts the same. An empty list means the path is the base itself, and nullopt means it is not
// below it. A relative base never matches an absolute path here, even with equal component names.
TEST(PathsTest, ComponentsBelow) {
  struct Case {
    fs::path base, path;
    std::optional<Parts> expected;
  };
  std::vector<Case> cases = {
      {"/home/a", "/home/ab", std::nullopt},
      {"/home/a", "/home/ab/x", std::nullopt},
      {"/home/a", "/home", std::nullopt},
      {"/home/a", "/home/a", Parts{}},
      {"/home/a", "/home/a/x/", Parts{"x"}},
      {"/home/a/", "//home//a/./x", Parts{"x"}},
      {"/home/a", "/home/a/../b", Parts{"..", "b"}},
      {"home/a", "/home/a/x", std::nullopt},
      {"/", "/x", Parts{"x"}},
      {"/home/a", "/home/a/\xFF/y", Parts{"\xFF", "y"}},
      {"", "x", Parts{"x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(components_below(c.base, c.path), c.expected) << c.base << " " << c.path;
    // The display form is "~" and the components below, else the path.
    std::string display = path_text(c.path);
    if (c.expected) {
      display = "~";
      // Each part is repaired separately for display: the "\xFF" case expects "~/", U+FFFD and
      // "/y", while components_below returns the raw byte.
      for (const auto& part : *c.expected) display += "/" + lossy_utf8(part);
    }
    EXPECT_EQ(home_relative_display(c.base, c.path), display) << c.base << " " << c.path;
  }
}

// The result is the component before the last, after empty and "." components are skipped; with
// fewer than two components there is none. It goes by the text alone, so "../SKILL.md" gives ".."
// and not the name of a real folder.
TEST(PathsTest, ParentComponent) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/a/skill/SKILL.md", "skill"},
      {"skill/SKILL.md", "skill"},
      {"/a//skill/./SKILL.md", "skill"},
      {"/a/skill/SKILL.md/", "skill"},
      {"/SKILL.md", std::nullopt},
      {"SKILL.md", std::nullopt},
      {"/", std::nullopt},
      {"../SKILL.md", ".."},
      {"/a/\xFF/SKILL.md", "\xFF"},
  };
  for (const auto& [path, expected] : cases) {
    auto parent = parent_component(path);
    EXPECT_EQ(parent ? std::optional<std::string>(*parent) : std::nullopt, expected) << path;
  }
}

TEST(PathsTest, TextForms) {
  EXPECT_EQ(path_text("/a/\xFF"), "/a/\xEF\xBF\xBD");
  EXPECT_EQ(home_relative_display("/home/a", "/home/a"), "~");
  EXPECT_EQ(home_relative_display("/home/a", "/home/a//x/./y"), "~/x/y");
  EXPECT_EQ(home_relative_display("/home/a", "/home/ab/x"), "/home/ab/x");
  EXPECT_EQ(canonical_path("/no/such/norvelta/path"), std::nullopt);
}

// Builds a small tree of files, links and a FIFO, then holds resolve_path, canonical_path and
// resolve_listed_path to one table of expected paths and errno values.
TEST(PathsTest, ResolvePathMatchesTheLibraryAndReportsErrno) {
  test_support::TempDir temp("norvelta-resolve");
  const fs::path& top = temp.path;
  fs::create_directories(top / "real" / "sub");
  std::ofstream(top / "real" / "file") << "x";
  // A name that looks like the kernel's mark for a removed file.
  std::ofstream(top / "real" / "gone (deleted)") << "x";
  fs::create_directory_symlink(top / "real", top / "link");
  // A relative target is read from the folder that holds the link. "link/sub/.." goes through link
  // to real/sub and back up, so it ends at real.
  fs::create_symlink("link/sub/..", top / "relative-link");
  fs::create_symlink(top / "nowhere", top / "dangling");
  // Opening a FIFO for reading normally blocks until a writer appears, so a lookup that did so
  // would hang the test.
  ASSERT_EQ(::mkfifo((top / "fifo").c_str(), 0644), 0);
  // The temporary folder may itself lie behind a symlink, so expected results are built from the
  // resolved form and not from top.
  const fs::path real = fs::canonical(top / "real");

  struct Case {
    fs::path path;
    std::expected<fs::path, int> expected;
  };
  // The two failures differ in errno: a name that does not exist gives ENOENT, while going below
  // the regular file "file" gives ENOTDIR.
  std::vector<Case> cases = {
      {top / "real" / "file", real / "file"},
      {top / "link" / "sub" / ".." / "file", real / "file"},
      {top / "link" / "./sub//", real / "sub"},
      {top / "relative-link", real},
      {top / "link" / "gone (deleted)", real / "gone (deleted)"},
      {top / "fifo", fs::canonical(top / "fifo")},  // named, never opened for reading
      {top / "dangling", std::unexpected(ENOENT)},
      {top / "missing" / "x", std::unexpected(ENOENT)},
      {top / "real" / "file" / "x", std::unexpected(ENOTDIR)},
      {"", std::unexpected(ENOENT)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_path(c.path), c.expected) << c.path;
    // canonical_path finds the same path but reports each failure as nullopt, without the errno.
    EXPECT_EQ(canonical_path(c.path), c.expected ? std::optional<fs::path>(*c.expected) : std::nullopt) << c.path;
    // The shortcut for paths without links answers exactly the same.
    EXPECT_EQ(resolve_listed_path(c.path), c.expected) << c.path;
  }
  // real is already resolved and sub is a plain folder, so this path has no links and must come
  // back unchanged.
  EXPECT_EQ(resolve_listed_path(real / "sub"), real / "sub");
  // Scans keep one resolved path per skill: it must hold about its own
  // length, not a PATH_MAX buffer.
  auto resolved = resolve_path(top / "real" / "file");
  ASSERT_TRUE(resolved);
  EXPECT_LT(resolved->native().capacity(), resolved->native().size() + 256);

  // The path of an open file, as the kernel names it; a removed file has none.
  int fd = ::open((top / "link" / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  UniqueFd guard(fd);
  // The file was opened through link, yet the answer names it under real.
  EXPECT_EQ(open_file_path(fd), real / "file");
  fs::remove(top / "real" / "file");
  // The descriptor is still open at this point; ENOENT means that the file has lost its name.
  EXPECT_EQ(open_file_path(fd), std::unexpected(ENOENT));
}

TEST(PathsTest, HomeFolder) {
  {
    MapEnvironment env;
    env.set("HOME", "/custom/home");
    // scoped is declared after env and so is destroyed before it; a block for each case keeps the
    // two settings apart.
    ScopedEnvironment scoped(env);
    EXPECT_EQ(home_folder(), fs::path("/custom/home"));
  }
  {
    // An empty HOME falls back to the user database.
    MapEnvironment env;
    env.set("HOME", "");
    ScopedEnvironment scoped(env);
    auto home = home_folder();
    ASSERT_TRUE(home.has_value());
    // The folder depends on the user running the test, so only its presence can be checked.
    EXPECT_FALSE(home->empty());
  }
}

}  // namespace
}  // namespace norvelta::base
