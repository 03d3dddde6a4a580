// Configured skill roots, the display form of paths and the symbolic-link
// test, against a home folder built in a temporary folder per test.
#include "skills/roots.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/env.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace norvelta::skills {
namespace {

using test_support::TempHome;

// Reduces each root to its source and home-relative text, keeping the order. The temporary home
// folder differs from run to run, so turning it into "~" lets the expected values be fixed text; a
// root outside the home folder keeps its absolute path.
std::vector<std::pair<SkillSource, std::string>> listed(const std::vector<ConfiguredRoot>& roots,
                                                        const fs::path& home) {
  std::vector<std::pair<SkillSource, std::string>> out;
  for (const auto& root : roots) out.emplace_back(root.source, display_home_path(home, root.path));
  return out;
}

// Order matters here: the lists are compared element by element, and roots that come from
// environment variables are expected after these six.
const std::vector<std::pair<SkillSource, std::string>> table_roots = {
    {SkillSource::agents, "~/.agents/skills"},       {SkillSource::cursor, "~/.cursor/skills"},
    {SkillSource::claude, "~/.claude/skills"},       {SkillSource::codebuddy, "~/.codebuddy/skills"},
    {SkillSource::workbuddy, "~/.workbuddy/skills"}, {SkillSource::codex_legacy, "~/.codex/skills"},
};

TEST(SkillSourceTest, JsonNamesInDeclarationOrder) {
  std::vector<std::string> names;
  // Relies on the enumerators running from 0 without gaps and on `other` being the last one; a
  // source declared after it would go untested. Each value must survive the round trip, so 5
  // becomes "codexLegacy" and then 5 again.
  for (int i = 0; i <= static_cast<int>(SkillSource::other); ++i) {
    nlohmann::ordered_json j = static_cast<SkillSource>(i);
    names.push_back(j.get<std::string>());
    EXPECT_EQ(skill_source_from_name(names.back()), static_cast<SkillSource>(i));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"agents", "cursor", "claude", "codebuddy", "workbuddy", "codexLegacy", "other"}));
  // The lookup is case-sensitive, and an unknown name gives an empty optional, not `other`.
  EXPECT_EQ(skill_source_from_name("Claude"), std::nullopt);
}

TEST(RecordJsonTest, KeysInDocumentedOrder) {
  // An ordered_json keeps keys in insertion order, where a plain json object would sort them, so
  // the dumped text pins the order as well as the values.
  nlohmann::ordered_json root = SkillRoot{SkillSource::codex_legacy, "~/.codex/skills", "/h/.codex/skills", true};
  EXPECT_EQ(root.dump(),
            R"({"source":"codexLegacy","path":"~/.codex/skills","absolutePath":"/h/.codex/skills","exists":true})");
  nlohmann::ordered_json problem = ScanIssue{"/x", "boom"};
  EXPECT_EQ(problem.dump(), R"({"path":"/x","message":"boom"})");
}

TEST(ConfiguredRootsTest, EnvironmentVariables) {
  TempHome home;
  fs::create_directories(home.path / ".claude" / "skills");
  fs::create_directories(home.path / ".agents" / "skills");
  // A sibling of the home folder, so its display form stays absolute. Nothing here creates it: a
  // root is expected in the list even when its folder does not exist.
  const std::string outside = (home.path.parent_path() / "conf").string();
  struct Case {
    const char* label;
    std::map<std::string, std::string, std::less<>> vars;
    std::vector<std::pair<SkillSource, std::string>> extra;  // after the table roots
    std::vector<ScanIssue> issues;
  };
  const std::string home_text = home.path.string();
  // The root is the variable's value with "skills" added, so <outside>/claude gives
  // <outside>/claude/skills. An empty value counts as unset, while a relative one adds an issue
  // and no root.
  std::vector<Case> cases = {
      {"unset", {}, {}, {}},
      {"empty", {{"CLAUDE_CONFIG_DIR", ""}, {"CODEBUDDY_CONFIG_DIR", ""}}, {}, {}},
      {"relative",
       {{"CLAUDE_CONFIG_DIR", "conf/claude"}, {"CODEBUDDY_CONFIG_DIR", "./buddy"}},
       {},
       {{"conf/claude", "CLAUDE_CONFIG_DIR must be an absolute path"},
        {"./buddy", "CODEBUDDY_CONFIG_DIR must be an absolute path"}}},
      {"non-UTF-8 relative value is shown lossily",
       {{"CLAUDE_CONFIG_DIR", "c\xFF"}},
       {},
       {{"c\xEF\xBF\xBD", "CLAUDE_CONFIG_DIR must be an absolute path"}}},
      {"absolute, both variables",
       {{"CLAUDE_CONFIG_DIR", outside + "/claude"}, {"CODEBUDDY_CONFIG_DIR", outside + "/buddy"}},
       {{SkillSource::claude, outside + "/claude/skills"}, {SkillSource::codebuddy, outside + "/buddy/skills"}},
       {}},
      // Same source and same folder as the table's third entry: dropped,
      // even though the path is spelled differently.
      {"same folder as the table entry", {{"CLAUDE_CONFIG_DIR", home_text + "/./.claude"}}, {}, {}},
      // Same folder, other source: listed twice.
      {"same folder under another source",
       {{"CLAUDE_CONFIG_DIR", home_text + "/.agents"}},
       {{SkillSource::claude, "~/.agents/skills"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared before the scope that uses it, so it is destroyed after it. Both live for one
    // iteration, which keeps one case's variables out of the next.
    base::MapEnvironment env(c.vars);
    base::ScopedEnvironment scoped(env);
    std::vector<ScanIssue> issues;
    auto roots = configured_roots(home.path, issues);
    // Works on a copy, because the extra roots differ per case.
    auto expected = table_roots;
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(listed(roots, home.path), expected);
    EXPECT_EQ(issues, c.issues);

    std::vector<fs::path> paths;
    for (const auto& root : roots) paths.push_back(root.path);
    // Must run while the case's environment is still in force, since the same variables have to
    // yield the same folders in the same order. The raw paths are compared, not their display
    // form.
    EXPECT_EQ(mutable_roots(home.path), paths);
  }
}

TEST(ConfiguredRootsTest, PathsStayAsBuiltAndLinkedRootsStay) {
  TempHome home;
  fs::create_directories(home.path / ".agents" / "skills");
  fs::create_directories(home.path / ".cursor");
  fs::create_directory_symlink(home.path / ".agents" / "skills", home.path / ".cursor" / "skills");
  base::MapEnvironment env;
  base::ScopedEnvironment scoped(env);
  std::vector<ScanIssue> issues;
  auto roots = configured_roots(home.path, issues);
  // An assertion that stops the test, because the lines below index into the list. Six roots also
  // show that two sources reaching one folder through a link are both kept.
  ASSERT_EQ(roots.size(), 6u);
  EXPECT_EQ(roots[0].path, home.path / ".agents" / "skills");
  EXPECT_EQ(roots[1].path, home.path / ".cursor" / "skills");  // not the canonical target
  EXPECT_TRUE(issues.empty());
}

// The home folder is matched by whole path components, so /home/annie is not inside /home/ann.
// Repeated slashes and "." disappear but ".." stays. Each invalid byte becomes U+FFFD: in "\xC3("
// the first byte lacks its continuation byte and is replaced, while the "(" survives.
TEST(DisplayHomePathTest, Table) {
  const fs::path home = "/home/ann";
  struct Case {
    fs::path path;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"/home/ann", "~"},
      {"/home/ann/", "~"},
      {"/home/ann/.claude/skills/x/SKILL.md", "~/.claude/skills/x/SKILL.md"},
      {"/home/ann//a/./b", "~/a/b"},
      {"/home/ann/../bob", "~/../bob"},
      {"/home/annie/x", "/home/annie/x"},
      {"/opt/skills", "/opt/skills"},
      {"/home/ann/bad\xC3(/SKILL.md", "~/bad\xEF\xBF\xBD(/SKILL.md"},
      {"/opt/\xFF", "/opt/\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_home_path(home, c.path), c.expected) << c.path;
}

TEST(PathContainsSymlinkTest, BelowHome) {
  TempHome home;
  const fs::path h = home.path;
  fs::create_directories(h.parent_path() / "elsewhere" / "skills");
  fs::create_directories(h / ".agents" / "skills");
  fs::create_directory_symlink(h.parent_path() / "elsewhere", h / ".claude");
  ::close(::creat((h / "file").c_str(), 0644));

  // The last component is a real folder; the link is its parent .claude, so the components in
  // between are tested too.
  EXPECT_EQ(path_contains_symlink(h, h / ".claude" / "skills"), true);
  EXPECT_EQ(path_contains_symlink(h, h / ".agents" / "skills"), false);
  EXPECT_EQ(path_contains_symlink(h, h / ".cursor" / "skills"), false);  // missing
  // Nothing lies below the home folder in this path, so there is nothing to test.
  EXPECT_EQ(path_contains_symlink(h, h), false);
  // A component below a regular file fails with ENOTDIR: reported, not hidden.
  EXPECT_EQ(path_contains_symlink(h, h / "file" / "x"), std::unexpected(ENOTDIR));

  // A link above the home folder does not count.
  fs::path linked_home = h.parent_path() / "home-link";
  fs::create_directory_symlink(h, linked_home);
  // The same real folder as the .agents case above, now reached through a linked home.
  EXPECT_EQ(path_contains_symlink(linked_home, linked_home / ".agents" / "skills"), false);
}

TEST(PathContainsSymlinkTest, OutsideHomeTestsOnlyTheLastTwoLevels) {
  TempHome home;
  fs::path top = home.path.parent_path();
  fs::create_directories(top / "real" / "team" / "skills");
  fs::create_directory_symlink(top / "real", top / "disk");
  // top/disk is a link, but it is above the grandparent: only team and
  // team/skills are tested.
  EXPECT_EQ(path_contains_symlink(home.path, top / "disk" / "team" / "skills"), false);
  fs::create_directory_symlink(top / "real" / "team", top / "real" / "team-link");
  // Here the link is the parent of the last component, the higher of the two levels tested.
  EXPECT_EQ(path_contains_symlink(home.path, top / "real" / "team-link" / "skills"), true);
  fs::create_directory_symlink(top / "real" / "team" / "skills", top / "real" / "team" / "skills-link");
  // Here the link is the last component itself.
  EXPECT_EQ(path_contains_symlink(home.path, top / "real" / "team" / "skills-link"), true);
  // The root folder has no levels above it to test; the answer is false, not an error.
  EXPECT_EQ(path_contains_symlink(home.path, "/"), false);
}

TEST(IssueTest, FromErrnoAndFromText) {
  // An errno value becomes the system's text followed by its number, and invalid bytes in the path
  // are replaced as in the display form.
  EXPECT_EQ(issue("/a/\xFF", EACCES), (ScanIssue{"/a/\xEF\xBF\xBD", "Permission denied (os error 13)"}));
  EXPECT_EQ(issue("/a", ENOENT).message, "No such file or directory (os error 2)");
  // Text passed in directly is kept as it is, with no error number added.
  EXPECT_EQ(issue("/a", std::string("stream did not contain valid UTF-8")).message,
            "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace norvelta::skills
