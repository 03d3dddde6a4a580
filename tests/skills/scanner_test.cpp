#include "skills/scanner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/paths.h"
#include "platform/trash.h"
#include "skills/trash.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/glib_home.h"
#include "support/temp_dir.h"

namespace norvelta::skills {
namespace {

namespace fs = std::filesystem;
using platform::FileSearchFailure;

// A file-name search that answers what the test says and counts its calls.
class FakeSearch : public platform::FileNameSearch {
 public:
  platform::FileSearchResult answer = std::vector<fs::path>{};
  int calls = 0;
  platform::FileSearchResult find_named(std::string_view name) override {
    EXPECT_EQ(name, "SKILL.md");
    ++calls;
    return answer;
  }
};

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = test_support::make_temp_folder("scanner-test");
    home_ = base_ / "home";
    fs::create_directories(home_);
    options_.search = &search_;
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path root(std::string_view agent) const { return home_ / agent / "skills"; }

  static void write(const fs::path& file, std::string_view text) { test_support::write_file(file, text); }
  // A portable skill (valid folder name, name and description).
  static fs::path skill(const fs::path& folder, std::string_view name, std::string_view description = "Does it.") {
    write(folder / "SKILL.md",
          "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\nBody\n");
    return folder / "SKILL.md";
  }

  SkillScanResult scan() { return scan_all(home_, options_); }

  static std::vector<std::string> names(const SkillScanResult& result) {
    std::vector<std::string> out;
    for (const auto& s : result.skills) out.push_back(s.name);
    return out;
  }
  static const SkillSummary* by_key(const SkillScanResult& result, std::string_view key) {
    for (const auto& s : result.skills)
      if (s.skill_key == key) return &s;
    return nullptr;
  }

  fs::path base_, home_;
  FakeSearch search_;
  ScanOptions options_;
  base::MapEnvironment env_;
  base::ScopedEnvironment scoped_{env_};
};

TEST_F(ScannerTest, OrdersByFullLowerCaseNameThenPath) {
  skill(root(".agents") / "b1", "beta");
  skill(root(".agents") / "a1", "Beta");
  skill(root(".agents") / "c1", "Alpha");
  // Accented capitals lower-case to multi-byte letters that sort after 'z'.
  skill(root(".agents") / "d1",
        "\xC3\x89"
        "clair");  // Éclair
  skill(root(".agents") / "e1", "zeta");
  // "ΣΑΣ" lower-cases with a word-final sigma to exactly "σας", so the two
  // tie and the path decides; a plain per-letter mapping would not tie.
  skill(root(".cursor") / "a2", "\xCE\xA3\xCE\x91\xCE\xA3");
  skill(root(".cursor") / "b2", "\xCF\x83\xCE\xB1\xCF\x82");
  auto result = scan();
  EXPECT_EQ(names(result), (std::vector<std::string>{"Alpha", "Beta", "beta", "zeta",
                                                     "\xC3\x89"
                                                     "clair",
                                                     "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"}));
  EXPECT_TRUE(result.issues.empty());
  ASSERT_EQ(result.roots.size(), 6u);
  EXPECT_TRUE(result.roots[0].exists);
  EXPECT_EQ(result.roots[0].path, "~/.agents/skills");
  EXPECT_FALSE(result.roots[2].exists);  // ~/.claude/skills was never created
  EXPECT_EQ(search_.calls, 1);

  // Reading and parsing are spread over threads; the outcome must not move.
  options_.threads = 1;
  EXPECT_EQ(scan(), result);
  options_.threads = 7;
  EXPECT_EQ(scan(), result);
}

TEST_F(ScannerTest, ManySkillsGiveTheSameResultOnOneThreadOrMany) {
  for (int i = 0; i < 300; ++i) {
    auto folder = root(i % 2 ? ".agents" : ".claude") / ("s" + std::to_string(i));
    if (i % 7 == 0) {
      write(folder / "SKILL.md", "---\nname: [unclosed\n---\n");  // an issue
    } else {
      skill(folder, "Name " + std::to_string(i % 50));
    }
  }
  options_.threads = 1;
  auto single = scan();
  options_.threads = 8;
  EXPECT_EQ(scan(), single);
  EXPECT_EQ(single.skills.size(), 300u - 43u);
  EXPECT_EQ(single.issues.size(), 43u);
}

TEST_F(ScannerTest, LinkedCopyMergesIntoTheDirectOne) {
  // ~/.claude/skills/x links to ~/.agents/skills/x: one skill, the direct path.
  skill(root(".agents") / "x", "X");
  fs::create_directories(root(".claude"));
  fs::create_directory_symlink(root(".agents") / "x", root(".claude") / "x");
  // The link lies in the root walked first: the direct record still wins,
  // and the earlier root's source stays first.
  skill(root(".cursor") / "y", "Y");
  fs::create_directory_symlink(root(".cursor") / "y", root(".agents") / "y");

  auto result = scan();
  ASSERT_EQ(result.skills.size(), 2u);
  const auto* x = by_key(result, "x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->path, base::path_text(root(".agents") / "x" / "SKILL.md"));
  EXPECT_EQ(x->sources, (std::vector{SkillSource::agents, SkillSource::claude}));
  EXPECT_FALSE(x->symlinked);
  const auto* y = by_key(result, "y");
  ASSERT_TRUE(y);
  EXPECT_EQ(y->path, base::path_text(root(".cursor") / "y" / "SKILL.md"));
  EXPECT_EQ(y->sources, (std::vector{SkillSource::agents, SkillSource::cursor}));
  EXPECT_FALSE(y->symlinked);
}

TEST_F(ScannerTest, FolderFirstReachedThroughALinkIsWalkedAgainDirectly) {
  // Listing order is the file system's, so several pairs make it all but
  // certain that some link is listed before its target.
  for (int i = 0; i < 12; ++i) {
    auto target = root(".agents") / ("r" + std::to_string(i));
    skill(target, "S" + std::to_string(i));
    fs::create_directory_symlink(target, root(".agents") / ("l" + std::to_string(i)));
  }
  auto result = scan();
  ASSERT_EQ(result.skills.size(), 12u);
  for (const auto& s : result.skills) {
    EXPECT_NE(s.path.find("/r"), std::string::npos) << s.path;
    EXPECT_FALSE(s.symlinked) << s.path;
    EXPECT_EQ(s.sources, std::vector{SkillSource::agents});
  }
}

TEST(MergeSkill, DirectBeatsLinkedPortableBeatsNotOtherwiseFirstStays) {
  auto make = [](std::string path, SkillSource source, bool symlinked, bool portable) {
    SkillSummary s;
    s.path = std::move(path);
    s.sources = {source};
    s.symlinked = symlinked;
    s.portable = portable;
    return s;
  };
  struct Case {
    bool old_link, old_portable, new_link, new_portable;
    bool new_wins;
  } cases[] = {
      {true, true, false, false, true},    // direct beats linked, even non-portable
      {false, false, true, true, false},   // linked never beats direct
      {false, false, false, true, true},   // portable beats non-portable
      {true, false, true, true, true},     // ... also among linked ones
      {false, true, false, true, false},   // otherwise the first stays
      {false, true, false, false, false},
  };
  for (const auto& c : cases) {
    SkillMap map;
    merge_skill(map, "/k", make("old", SkillSource::agents, c.old_link, c.old_portable));
    merge_skill(map, "/k", make("new", SkillSource::claude, c.new_link, c.new_portable));
    merge_skill(map, "/k", make("third", SkillSource::agents, true, false));  // adds no source twice
    ASSERT_EQ(map.size(), 1u);
    ASSERT_TRUE(map.find("/k"));
    EXPECT_EQ(map.find("/k")->path, c.new_wins ? "new" : "old");
    EXPECT_EQ(map.find("/k")->sources, (std::vector{SkillSource::agents, SkillSource::claude}));
  }
}

TEST_F(ScannerTest, WalkEdgeCases) {
  auto agents = root(".agents");
  // A link back to an ancestor is walked once and the scan ends.
  skill(agents / "group" / "inner", "Inner");
  fs::create_directory_symlink(agents, agents / "group" / "loop");
  // A dangling link is one issue with the system's text.
  fs::create_symlink(base_ / "nowhere", agents / "dangling");
  // A folder named SKILL.md is not a skill; its sub-folders are walked.
  skill(agents / "odd" / "SKILL.md" / "deep", "Deep");
  // A file named skill.md (other case) is not a skill.
  write(agents / "lower" / "skill.md", "---\nname: Lower\n---\n");
  // The program's own staging folders are never entered.
  auto staged = skill(agents / ".norvelta-staging-1" / "hidden", "Hidden");
  // A skill folder's sub-folders are never walked.
  skill(agents / "outer", "Outer");
  auto nested = skill(agents / "outer" / "nested", "Nested");

  auto result = scan();
  EXPECT_EQ(names(result), (std::vector<std::string>{"Deep", "Inner", "Outer"}));
  ASSERT_EQ(result.issues.size(), 1u);
  EXPECT_EQ(result.issues[0],
            (ScanIssue{base::path_text(agents / "dangling"), "No such file or directory (os error 2)"}));

  // The search still finds the staged and nested skills; they come in as
  // "other", and the folders holding their skill folders become roots.
  search_.answer = std::vector<fs::path>{staged, nested, agents / "outer" / "SKILL.md", agents / "lower" / "skill.md"};
  result = scan();
  EXPECT_EQ(names(result), (std::vector<std::string>{"Deep", "Hidden", "Inner", "Nested", "Outer"}));
  EXPECT_EQ(by_key(result, "nested")->sources, std::vector{SkillSource::other});
  EXPECT_EQ(by_key(result, "outer")->sources, std::vector{SkillSource::agents});  // already walked: unchanged
  ASSERT_EQ(result.roots.size(), 8u);
  EXPECT_EQ(result.roots[6], (SkillRoot{SkillSource::other, "~/.agents/skills/.norvelta-staging-1",
                                        base::path_text(agents / ".norvelta-staging-1"), true}));
  EXPECT_EQ(result.roots[7],
            (SkillRoot{SkillSource::other, "~/.agents/skills/outer", base::path_text(agents / "outer"), true}));
}

TEST_F(ScannerTest, RootThatHoldsSkillMdIsItselfOneSkill) {
  skill(root(".agents"), "Root skill");
  skill(root(".agents") / "below", "Below");
  auto result = scan();
  ASSERT_EQ(result.skills.size(), 1u);
  EXPECT_EQ(result.skills[0].skill_key, "skills");
}

TEST_F(ScannerTest, RootProblemsAreIssuesInRootOrder) {
  // CLAUDE_CONFIG_DIR under a regular file: reading the root fails with
  // "Not a directory"; a relative one is refused before any walk.
  write(home_ / "plain-file", "x");
  env_.set("CLAUDE_CONFIG_DIR", (home_ / "plain-file").string());
  env_.set("CODEBUDDY_CONFIG_DIR", "conf/buddy");
  auto result = scan();
  ASSERT_EQ(result.roots.size(), 7u);
  EXPECT_FALSE(result.roots[6].exists);
  EXPECT_EQ(result.roots[6].absolute_path, base::path_text(home_ / "plain-file" / "skills"));
  ASSERT_EQ(result.issues.size(), 2u);
  EXPECT_EQ(result.issues[0], (ScanIssue{"conf/buddy", "CODEBUDDY_CONFIG_DIR must be an absolute path"}));
  EXPECT_EQ(result.issues[1],
            (ScanIssue{base::path_text(home_ / "plain-file" / "skills"), "Not a directory (os error 20)"}));
}

TEST_F(ScannerTest, SearchFailuresAddOneIssueThenWalkTheHomeFolder) {
  skill(root(".agents") / "walked", "Walked");
  auto project = skill(home_ / "code" / "proj" / "tool", "Project tool");
  skill(home_ / ".hidden" / ".norvelta-x" / "kept", "Kept");  // the fallback skips nothing by name
  struct Case {
    FileSearchFailure failure;
    std::vector<ScanIssue> expected;
  } cases[] = {
      // No search tool installed is the ordinary case: no issue at all.
      {{FileSearchFailure::Kind::unavailable, "No such file or directory (os error 2)", ""}, {}},
      {{FileSearchFailure::Kind::cannot_start, "Permission denied (os error 13)", "/usr/bin/plocate"},
       {{"/usr/bin/plocate", "Permission denied (os error 13)"}}},
      {{FileSearchFailure::Kind::failed, "exit status: 1", "/usr/bin/plocate"},
       {{"/", "Spotlight scan failed with status exit status: 1"}}},
      {{FileSearchFailure::Kind::failed, "signal: 9 (SIGKILL)", "/usr/bin/plocate"},
       {{"/", "Spotlight scan failed with status signal: 9 (SIGKILL)"}}},
  };
  for (const auto& c : cases) {
    search_.answer = std::unexpected(c.failure);
    auto result = scan();
    EXPECT_EQ(result.issues, c.expected);
    EXPECT_EQ(names(result), (std::vector<std::string>{"Kept", "Project tool", "Walked"}));
    EXPECT_EQ(by_key(result, "tool")->path, base::path_text(project));
    EXPECT_EQ(by_key(result, "tool")->sources, std::vector{SkillSource::other});
    EXPECT_EQ(by_key(result, "walked")->sources, std::vector{SkillSource::agents});
  }
}

TEST_F(ScannerTest, HomeWalkStopsAtItsCap) {
  for (int i = 0; i < 5; ++i) fs::create_directories(home_ / ("d" + std::to_string(i)) / "sub");
  std::vector<ScanIssue> issues;
  options_.home_walk_cap = 3;
  EXPECT_TRUE(discover_home_files(home_, issues, options_).empty());
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0], (ScanIssue{"~", "Full scan stopped after 500000 directories"}));

  issues.clear();
  options_.home_walk_cap = 11;  // the home folder and ten folders below it: enough
  EXPECT_TRUE(discover_home_files(home_, issues, options_).empty());
  EXPECT_TRUE(issues.empty());
}

TEST_F(ScannerTest, HomeWalkEndsWithAnIssueWhenItsTimeIsUp) {
  skill(home_ / "p" / "tool", "Tool");
  std::vector<ScanIssue> issues;
  options_.home_walk_time_budget = std::chrono::milliseconds(0);
  EXPECT_TRUE(discover_home_files(home_, issues, options_).empty());
  EXPECT_EQ(issues, (std::vector<ScanIssue>{{"~", "Full scan stopped after 60 seconds"}}));

  issues.clear();
  options_.home_walk_time_budget = home_walk_time_budget;
  EXPECT_EQ(discover_home_files(home_, issues, options_), (std::vector<fs::path>{home_ / "p" / "tool" / "SKILL.md"}));
  EXPECT_TRUE(issues.empty());
}

TEST_F(ScannerTest, HomeWalkStaysOnTheHomeFileSystem) {
  // Folders where other file systems are mounted (a network share, a
  // removable disk) are never entered, whether the mount table names them
  // through the home folder's own path or through its resolved one.
  skill(home_ / "local" / "here", "Here");
  skill(home_ / "net" / "share" / "far", "Far");
  skill(home_ / "usb" / "other", "Other");
  fs::create_directory_symlink(home_, base_ / "home-link");
  const fs::path real = fs::canonical(home_);
  options_.mount_points = std::vector<std::string>{"/", base_.native(), (real / "net" / "share").native(),
                                                   (base_ / "elsewhere").native(), (home_ / "usb").native()};
  std::vector<ScanIssue> issues;
  for (const fs::path& home : {home_, base_ / "home-link"}) {
    auto found = discover_home_files(home, issues, options_);
    EXPECT_EQ(found, (std::vector<fs::path>{home / "local" / "here" / "SKILL.md"})) << home;
  }
  EXPECT_TRUE(issues.empty());
}

TEST_F(ScannerTest, HomeWalkDoesNotFollowLinks) {
  skill(base_ / "outside" / "far", "Far");
  fs::create_directory_symlink(base_ / "outside", home_ / "link");
  fs::create_directory_symlink(home_, home_ / "self");
  std::vector<ScanIssue> issues;
  EXPECT_TRUE(discover_home_files(home_, issues, options_).empty());
  EXPECT_TRUE(issues.empty());
}

// A skill moved to the real Trash stays there: neither the home walk nor a
// search result brings it back, and neither do the Trash folders of other
// volumes. GLib's Trash is the test's own (support/glib_home.h).
TEST_F(ScannerTest, SkillsInTheTrashAreNeverReported) {
  ASSERT_TRUE(test_support::glib_home_ready);
  const fs::path home = test_support::glib_test_home();
  env_.set("XDG_DATA_HOME", (home / "data").native());
  auto kept = skill(home / "projects" / "kept", "Kept");
  skill(home / "projects" / "gone", "Gone");
  ASSERT_TRUE(platform::GioTrash().move_to_trash(home / "projects" / "gone"));
  const fs::path trashed = home / "data" / "Trash" / "files" / "gone" / "SKILL.md";
  ASSERT_TRUE(fs::is_regular_file(trashed));
  // Other volumes keep the Trash in .Trash/<uid> or .Trash-<uid>.
  const std::string uid = std::to_string(::getuid());
  auto volume_a = skill(base_ / "vol" / ".Trash" / uid / "files" / "a", "A");
  auto volume_b = skill(base_ / "vol" / (".Trash-" + uid) / "files" / "b", "B");
  auto other_user = skill(base_ / "vol" / ".Trash" / "not-a-uid" / "c", "C");

  search_.answer = std::unexpected(FileSearchFailure{FileSearchFailure::Kind::unavailable, "", ""});
  EXPECT_EQ(names(scan_all(home, options_)), (std::vector<std::string>{"Kept"}));
  // The Trash is known also when the data folder is named through a link.
  fs::create_directory_symlink(home / "data", base_ / "data-link");
  env_.set("XDG_DATA_HOME", (base_ / "data-link").native());
  EXPECT_EQ(names(scan_all(home, options_)), (std::vector<std::string>{"Kept"}));

  search_.answer = std::vector<fs::path>{kept, trashed, volume_a, volume_b, other_user};
  auto result = scan_all(home, options_);
  EXPECT_EQ(names(result), (std::vector<std::string>{"C", "Kept"}));
  EXPECT_TRUE(result.issues.empty());
  fs::remove_all(home / "projects");
  fs::remove_all(home / "data" / "Trash");
}

TEST_F(ScannerTest, FolderNamesThatAreNotUtf8AreKept) {
  auto folder = root(".agents") / "bad\xFFname";
  auto file = skill(folder, "Odd");
  auto result = scan();
  ASSERT_EQ(result.skills.size(), 1u);
  EXPECT_EQ(result.skills[0].skill_key, "unnamed-skill");
  EXPECT_EQ(result.skills[0].file, file);
  EXPECT_EQ(result.skills[0].path, base::path_text(file));
  EXPECT_NE(result.skills[0].path.find("\xEF\xBF\xBD"), std::string::npos);

  // Found only by the search, it survives too (the search keeps raw bytes).
  auto other = skill(home_ / "proj" / "x\xFE", "Other odd");
  search_.answer = std::vector<fs::path>{other};
  result = scan();
  ASSERT_EQ(result.skills.size(), 2u);
  EXPECT_EQ(result.skills[1].file, other);
}

TEST_F(ScannerTest, SearchResultsThatFailBecomeIssuesAfterTheRootIssues) {
  fs::create_directories(root(".agents"));
  fs::create_symlink(base_ / "missing", root(".agents") / "gone");
  auto broken = home_ / "p" / "b" / "SKILL.md";
  write(broken, "---\n");
  auto vanished = home_ / "p" / "v" / "SKILL.md";
  search_.answer = std::vector<fs::path>{vanished, broken};
  auto result = scan();
  ASSERT_EQ(result.issues.size(), 3u);
  EXPECT_EQ(result.issues[0].path, base::path_text(root(".agents") / "gone"));
  EXPECT_EQ(result.issues[1], (ScanIssue{base::path_text(vanished), "No such file or directory (os error 2)"}));
  EXPECT_EQ(result.issues[2], (ScanIssue{base::path_text(broken), "SKILL.md frontmatter is not closed"}));
  EXPECT_TRUE(result.skills.empty());
}

// A SKILL.md that cannot be read is met by the root walk, again by the
// search or its fallback walk of the home folder, and again by a second
// root that reaches the same folder through a link; the library counts
// unreadable files, so it is one issue however often it is met.
TEST_F(ScannerTest, AnUnreadableSkillFileIsOneIssue) {
  auto agents = root(".agents");
  auto broken = agents / "broken" / "SKILL.md";
  fs::create_directories(home_ / ".claude");
  fs::create_directory_symlink(agents, root(".claude"));
  auto through_link = root(".claude") / "broken" / "SKILL.md";
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> message;  // nullopt: the YAML reader's own words
  } cases[] = {
      {"front matter not closed", "---\nname: broken\n", "SKILL.md frontmatter is not closed"},
      {"front matter not YAML", "---\nname: broken\ndescription: Reads: CSV files\n---\n", std::nullopt},
      {"not UTF-8", "---\nname: \xFF\n---\n", "stream did not contain valid UTF-8"},
  };
  const platform::FileSearchResult searches[] = {
      std::vector<fs::path>{broken, through_link},
      std::unexpected(FileSearchFailure{FileSearchFailure::Kind::unavailable, "", ""}),  // the home walk
  };
  for (const auto& c : cases) {
    write(broken, c.text);
    for (const auto& search : searches) {
      search_.answer = search;
      auto result = scan();
      SCOPED_TRACE(std::string(c.label) + (search ? ", search" : ", home walk"));
      EXPECT_TRUE(result.skills.empty());
      std::string listed;
      for (const auto& i : result.issues) listed += i.path + ": " + i.message + "\n";
      ASSERT_EQ(result.issues.size(), 1u) << listed;
      EXPECT_EQ(result.issues[0].path, base::path_text(broken));
      if (c.message) {
        EXPECT_EQ(result.issues[0].message, *c.message);
      }
    }
  }
}

TEST_F(ScannerTest, JsonHasKeysInOrder) {
  skill(root(".agents") / "a", "A");
  nlohmann::ordered_json j = scan();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"skills", "roots", "issues"}));
  EXPECT_EQ(j["skills"][0]["sources"], nlohmann::ordered_json::array({"agents"}));
  EXPECT_EQ(j["roots"][0]["path"], "~/.agents/skills");
}

TEST(SkillRecordJson, EachRecordWritesItsKeysInOrder) {
  SkillSummary dated{"pdf",
                     "PDF",
                     "Reads \"PDFs\"",
                     "/h/.agents/skills/pdf/SKILL.md",
                     "~/.agents/skills/pdf/SKILL.md",
                     1765000000123u,
                     {SkillSource::codex_legacy, SkillSource::other},
                     true,
                     true,
                     "/raw/SKILL.md"};
  SkillSummary undated{"x", "", "", "/x/SKILL.md", "/x/SKILL.md", std::nullopt, {}, false, false, {}};
  const std::string dated_text =
      R"({"skillKey":"pdf","name":"PDF","description":"Reads \"PDFs\"","path":"/h/.agents/skills/pdf/SKILL.md",)"
      R"("displayPath":"~/.agents/skills/pdf/SKILL.md","addedAt":1765000000123,"sources":["codexLegacy","other"],)"
      R"("portable":true})";
  const std::pair<nlohmann::ordered_json, std::string> cases[] = {
      {dated, dated_text},
      {undated, R"({"skillKey":"x","name":"","description":"","path":"/x/SKILL.md","displayPath":"/x/SKILL.md",)"
                R"("addedAt":null,"sources":[],"portable":false})"},
      {SkillScanResult{{dated},
                       {{SkillSource::cursor, "~/.cursor/skills", "/h/.cursor/skills", false}},
                       {{"/", "boom"}}},
       R"({"skills":[)" + dated_text +
           R"(],"roots":[{"source":"cursor","path":"~/.cursor/skills","absolutePath":"/h/.cursor/skills",)"
           R"("exists":false}],"issues":[{"path":"/","message":"boom"}]})"},
      {SkillScanResult{}, R"({"skills":[],"roots":[],"issues":[]})"},
      {LocalSkillMutation{"/h/a/SKILL.md", "~/a/SKILL.md"}, R"({"path":"/h/a/SKILL.md","displayPath":"~/a/SKILL.md"})"},
      {BatchLocalSkillMutation{3, {{"a", "gone"}, {"b", "busy"}}},
       R"({"completed":3,"failed":[{"skill":"a","message":"gone"},{"skill":"b","message":"busy"}]})"},
      {BatchLocalSkillMutation{}, R"({"completed":0,"failed":[]})"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(json.dump(), text);
}

}  // namespace
}  // namespace norvelta::skills
