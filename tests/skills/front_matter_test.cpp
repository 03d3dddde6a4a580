// Front matter location, the metadata reader, the name rules and reading a
// SKILL.md into a SkillSummary (including files that must not hang or be
// loaded whole: FIFOs, device links, huge files).
#include "skills/front_matter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "support/files.h"
#include "support/temp_dir.h"

namespace norvelta::skills {
namespace {

using test_support::TempHome;

using test_support::write_file;

// Appends the unit count times, so the length in bytes is count times the size of the unit: a
// two-byte character repeated 128 times gives 256 bytes. The limit tests rely on this to tell
// characters from bytes. A count of 0 gives an empty string.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// ---- frontmatter --------------------------------------------------------

TEST(FrontmatterTest, Table) {
  const std::string bom = "\xEF\xBB\xBF";
  // One input with one of three outcomes: no front matter, a block (which may be empty), or an
  // opening fence that is never closed.
  struct Case {
    std::string text;
    std::optional<std::string> block;  // nullopt: no front matter
    // When this is true the result must be an error and the block field is not looked at.
    bool not_closed = false;
  };
  // An expected block holds just the text between the fences, with its line endings as they were:
  // the CRLF case keeps "name: a\r\n". Two adjacent fences give an empty string, which is a
  // different answer from nullopt.
  std::vector<Case> cases = {
      {"", std::nullopt},
      {bom, std::nullopt},
      {"# Title\n---\nname: a\n---\n", std::nullopt},
      {bom + "---\nname: a\n---\nbody", "name: a\n"},
      {"---\r\nname: a\r\n---\r\nbody\r\n", "name: a\r\n"},
      {"  ---  \nname: a\n \t---\t\nbody", "name: a\n"},
      // Unicode white space (U+3000, U+00A0) is trimmed too.
      {"---\xE3\x80\x80\nname: a\n\xC2\xA0---\n", "name: a\n"},
      {"----\nname: a\n---\n", std::nullopt},
      {"--- x\nname: a\n---\n", std::nullopt},
      {"---\n---\n", ""},
      {"---\n---", ""},
      {"---\nname: a\n---", "name: a\n"},
      // Only a line that trims to exactly "---" closes the block.
      {"---\na: 1\n----\n--- x\n---\nrest\n---\n", "a: 1\n----\n--- x\n"},
      // A Markdown rule at the top with another rule further down is front
      // matter; whether it is YAML is the reader's business.
      {"---\n\nSome *text*.\n\n---\nmore\n", "\nSome *text*.\n\n"},
      {"---", std::nullopt, true},
      {"---\n", std::nullopt, true},
      {"---\r\n", std::nullopt, true},
      {"---\nname: a\n", std::nullopt, true},
      {"---\nname: a", std::nullopt, true},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control characters, so a failing case with carriage returns or other
    // invisible bytes can still be recognised in the output.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    auto result = frontmatter(c.text);
    if (c.not_closed) {
      // The ASSERT leaves the test function here, so error() is not read from a result that holds
      // a value. The price is that one failing case also ends the run of the cases after it.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "SKILL.md frontmatter is not closed");
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      // Both sides are optional strings, so an empty block and a missing one do not compare equal.
      EXPECT_EQ(*result, c.block);
    }
  }
}

// ---- metadata -----------------------------------------------------------

TEST(SkillMetadataTest, Values) {
  using M = SkillMetadata;
  // The expected value is listed as name, then description. A field left out is nullopt, so {"",
  // std::nullopt} means a name that is present but empty.
  struct Case {
    std::string yaml;
    M expected;
  };
  // Scalars keep their source text, so 1.50 does not become 1.5 and 0x1F does not become 31. Only
  // an empty value, ~, null, Null and NULL count as unset here; the spelling nUll, a quoted null
  // and one tagged !!str stay strings. Keys match by exact case, so Name and NAME are skipped like
  // other unknown keys.
  std::vector<Case> cases = {
      {"", {}},
      {"# only a comment\n   \n# another\n", {}},
      {"name: a\ndescription: b\n", {"a", "b"}},
      {"name:\ndescription: ~\n", {}},
      {"name: null\ndescription: Null\n", {}},
      {"name: NULL\n", {}},
      {"name: 'null'\ndescription: \"~\"\n", {"null", "~"}},
      {"name: nUll\n", {"nUll", std::nullopt}},
      {"name: 123\ndescription: true\n", {"123", "true"}},
      {"name: 1.50\ndescription: 0x1F\n", {"1.50", "0x1F"}},
      {"name: !!str null\n", {"null", std::nullopt}},
      {"name: \"\"\n", {"", std::nullopt}},
      {"Name: x\nNAME: y\ndescriptions: z\n", {}},
      {"name: |\n  one\n  two\ndescription: >\n  folded\n  text\n", {"one\ntwo\n", "folded text\n"}},
      {"{name: flow, description: style}", {"flow", "style"}},
      // Escapes of next-line and no-break space come out as UTF-8.
      {"name: \"a\\Nb\\_c\\Ld\\x85e\"\n",
       {"a\xC2\x85"
        "b\xC2\xA0"
        "c\xE2\x80\xA8"
        "d\xC2\x85"
        "e",
        std::nullopt}},
      // Aliases are followed, to scalars and to nulls.
      {"base: &n hello\nname: *n\n", {"hello", std::nullopt}},
      {"base: &n ~\nname: *n\ndescription: d\n", {std::nullopt, "d"}},
      {"&k name: x\n", {"x", std::nullopt}},
      // Other keys are skipped with whatever value they hold.
      {"metadata:\n  tags: [a, {b: [c]}]\n  deep: {x: {y: z}}\nname: n\nlist: &l [1]\nother: *l\n",
       {"n", std::nullopt}},
      {"? [complex]\n", {}},
  };
  // The complex key above is an error, not a skipped key; drop it from the
  // value table and check it with the errors.
  cases.pop_back();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto result = read_skill_metadata(c.yaml);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(SkillMetadataTest, Errors) {
  struct Case {
    std::string yaml;
    // Looked up as a substring of the error. An empty string is found at position 0 of every
    // message, so for those rows the real check is that the error is not empty.
    std::string message_part;
  };
  // A type error names the field it was found in, while one for the whole document has no such
  // prefix. A repeated known key is reported as a duplicate field even when both values are equal;
  // a repeated unknown key is a duplicate entry. An alias is judged by what it points to, so name:
  // *l fails as a sequence.
  std::vector<Case> cases = {
      {"name: [a]\n", "name: invalid type: sequence"},
      {"description:\n  a: 1\n", "description: invalid type: map"},
      {"list: &l [1]\nname: *l\n", "name: invalid type: sequence"},
      {"- a\n- b\n", "invalid type: sequence, expected struct SkillMetadata"},
      {"just some text\n", "expected struct SkillMetadata"},
      {"name: a\nname: b\n", "duplicate field `name` at line 2"},
      {"description: a\nx: 1\ndescription: a\n", "duplicate field `description`"},
      {"x: 1\nx: 2\n", "duplicate entry"},
      {"? [complex]\n: v\n", "expected field identifier"},
      {"name: [\n", "line"},
      {"name: a\n  bad: indent\n", "line"},
      {"a: 1\n--- x\n", ""},
      {"name: *missing\n", ""},
      {"name: caf\xE9\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto result = read_skill_metadata(c.yaml);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find(c.message_part), std::string::npos) << result.error();
    EXPECT_FALSE(result.error().empty());
  }
}

TEST(SkillMetadataTest, DeepNestingIsAnErrorNotACrash) {
  // Enough levels that a reader using one stack frame for each would be likely to exhaust the
  // stack.
  constexpr std::size_t deep = 200000;
  // Deep values of a skipped key must stop at the nesting limit rather than
  // recurse through the whole input.
  std::vector<std::string> skipped = {
      "x: " + repeat("[", deep),
      "x: " + repeat("[", deep) + repeat("]", deep),
      "x: " + repeat("{a: ", deep),
      "x:\n  " + repeat("- ", deep) + "y\n",
      "x: &a " + repeat("[", deep) + "\nname: *a\n",
  };
  for (const auto& yaml : skipped) {
    auto result = read_skill_metadata(yaml);
    // The inputs run to hundreds of thousands of bytes, so a failure prints just the first 20
    // characters.
    ASSERT_FALSE(result.has_value()) << yaml.substr(0, 20);
    // The text matters: several of these inputs also never close their brackets. Getting the limit
    // error, and not a syntax error, shows that reading stopped on depth before it reached the end
    // of the input.
    EXPECT_NE(result.error().find("recursion limit exceeded"), std::string::npos) << result.error();
  }
  // Here the depth sits in a wanted field or at the root, where a wrong type can be reported
  // before any limit is reached. For that reason any error is accepted.
  for (const auto& yaml : {"name: " + repeat("{a: ", deep), repeat("- ", deep) + "x\n", repeat("[", deep)}) {
    EXPECT_FALSE(read_skill_metadata(yaml).has_value()) << yaml.substr(0, 20);
  }
  // Modest nesting in a skipped value is fine.
  EXPECT_TRUE(read_skill_metadata("x: " + repeat("[", 30) + repeat("]", 30) + "\nname: a\n").has_value());
}

// The plain shortcut must answer exactly what the YAML library answers, and
// must leave to the library everything that is not plainly `key: value`.
TEST(SkillMetadataTest, PlainShortcutAgreesWithTheLibrary) {
  struct Case {
    std::string yaml;
    // False does not mean the YAML is bad. "name: ~" is valid, but the shortcut has to decline it
    // so that the library decides it is a null.
    bool shortcut;  // whether the shortcut reads it itself
  };
  // Many rows come in near pairs that mark the border. In "a#b" the # is part of the value, but in
  // "a # b" it starts a comment. The colons in a URL are plain text, but "a: b" inside a value is
  // not. CRLF line ends are read, while a lone carriage return is declined. When the shortcut
  // learns a new form, its row changes here and the comparison below must still hold.
  const std::vector<Case> cases = {
      {"", true},
      {"name: a\ndescription: b\n", true},
      {"name: a\r\ndescription: b c  \r\n", true},
      {"# comment: with colon\n\nname: a # b\n", false},
      {"# comment\n\nname: a#b\ndescription: see http://x.y/z?q=1:2\n", true},
      {"name: it's a \"test\", [really] {yes}\n", true},
      {"name: caf\xC3\xA9 \xE2\x9C\x93\n", true},
      {"name: a\nallowed-tools: Read, Write\nversion: 1.0\nname_2: x\n", true},
      {"name:\ndescription: d\n", true},
      {"name: ~\n", false},
      {"name: null\n", false},
      {"name: NULL\ndescription: Null\n", false},
      {"null: x\nname: n\n", false},
      {"name: 'quoted'\n", false},
      {"name: \"quoted\"\n", false},
      {"name: |\n  block\n", false},
      {"name: >\n  folded\n", false},
      {"name: [a]\n", false},
      {"name: {a: 1}\n", false},
      {"name: &a x\nother: *a\n", false},
      {"name: !!str 1\n", false},
      {"name: a\n  continued\n", false},
      {"name: a\n continued: x\n", false},
      {"name:\ttab\n", false},
      {"name: a\tb\n", false},
      {"name: a\nname: b\n", false},
      {"x: 1\nx: 2\n", false},
      {"name: a: b\n", false},
      {"name: a:\n", false},
      {"name:a\n", false},
      {"name : a\n", false},
      {"- a\n", false},
      {"? name\n: a\n", false},
      {"--- \nname: a\n", false},
      {"name: a\n...\n", false},
      {"%YAML 1.2\n---\nname: a\n", false},
      {"name: a\rb\n", false},
      {"name: a\r", false},
      {"name: a\xC2\x85"
       "b\n",
       false},
      {"name: a\xC2\xA0\n", false},
      {"name: a\xE2\x80\xA8"
       "b\n",
       false},
      {"\xEF\xBB\xBFname: a\n", false},
      {"name: a\xEF\xBB\xBF\n", false},
      {"name: -a\n", false},
      {"name: @a\n", false},
      {"name: caf\xE9\n", false},
      {"just text\n", false},
      {std::string(200, 'k') + ": v\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    SkillMetadata shortcut;
    // When the shortcut declines, what it left in the struct is not checked here; only its answer
    // counts.
    EXPECT_EQ(read_plain_metadata(c.yaml, shortcut), c.shortcut);
    SkillMetadata library;
    std::string library_error;
    // The library's answer is the reference for both checks that follow.
    bool library_ok = read_metadata_with_library(c.yaml, library, library_error);
    // Input that the shortcut claims must also be accepted by the library with equal fields. A
    // shortcut that took something the library rejects would hide an error.
    if (c.shortcut) {
      ASSERT_TRUE(library_ok) << library_error;
      EXPECT_EQ(shortcut, library);
    }
    // The combined reader must match the library in success, fields and error text alike. This
    // runs for declined and invalid inputs too, so a field stored by the shortcut before it gave
    // up, such as the first name in "name: a\nname: b", could show up as a difference.
    SkillMetadata combined;
    std::string combined_error;
    EXPECT_EQ(read_metadata_into(c.yaml, combined, combined_error), library_ok);
    EXPECT_EQ(combined, library);
    EXPECT_EQ(combined_error, library_error);
  }
}

// ---- name rules ---------------------------------------------------------

TEST(NameRulesTest, PortableName) {
  // 64 characters is the longest name accepted, and 65 in the list below is the shortest refused
  // for length. The vector type is spelled out because the list mixes string literals with a
  // std::string.
  for (const std::string& name :
       std::vector<std::string>{"my-skill", "a1", "a", "0", "unnamed-skill", std::string(64, 'a')}) {
    EXPECT_TRUE(valid_portable_name(name)) << name;
  }
  // Hyphens may only stand singly between other characters, so a leading, trailing or doubled one
  // is refused. Upper case, underscores, spaces and letters outside ASCII are refused as well.
  for (const std::string& name : std::vector<std::string>{"", "My-Skill", "my--skill", "-skill", "skill-", "my_skill",
                                                          "my skill", "caf\xC3\xA9", std::string(65, 'a')}) {
    EXPECT_FALSE(valid_portable_name(name)) << name;
  }
}

TEST(NameRulesTest, DisplayName) {
  const std::string e_acute = "\xC3\xA9";
  // The limit is 128 characters after trimming, not bytes: 128 two-byte letters are 256 bytes and
  // pass. The padded row has 131 characters, and loses a space, U+3000 and U+0085 to arrive at
  // exactly 128.
  for (std::string name : {std::string("a"), std::string("  Padded  "), repeat(e_acute, 128),
                           " \xE3\x80\x80" + repeat("x", 128) + "\xC2\x85",
                           std::string("\xC2\x85"
                                       "a")}) {
    EXPECT_TRUE(valid_display_name(name)) << name;
  }
  // U+0085 is trimmed at the edges but refused in the middle of a name, like the tab and the other
  // control characters. Text that is only white space trims to nothing and counts as empty, and a
  // byte that is not valid UTF-8 is refused.
  for (std::string name :
       {std::string(""), std::string(" \t\n"), repeat(e_acute, 129), std::string("a\tb"), std::string("a\x7F"),
        std::string("a\xC2\x85z"), std::string("a\x01"), std::string("bad\xFF")}) {
    EXPECT_FALSE(valid_display_name(name)) << name;
  }
}

// ---- addedAt ------------------------------------------------------------

TEST(AddedAtTest, EpochMillis) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(epoch_millis(0, 0), 0u);
  // Nanoseconds are cut down to whole milliseconds, not rounded: 1 s and 999999999 ns give 1000 +
  // 999 = 1999.
  EXPECT_EQ(epoch_millis(1, 999999999), 1999u);
  EXPECT_EQ(epoch_millis(1700000000, 123456789), 1700000000123u);
  // A negative second count has no value in an unsigned result, even when the nanoseconds bring it
  // within a hair of zero.
  EXPECT_EQ(epoch_millis(-1, 999999999), std::nullopt);
  // The largest value is reached exactly, then saturates.
  EXPECT_EQ(epoch_millis(18446744073709551, 615000000), max);
  // 18446744073709551 s is 18446744073709551000 ms. Adding 615 gives exactly the 64-bit maximum,
  // and adding 616 would wrap to 0, so the result has to stay at the maximum.
  EXPECT_EQ(epoch_millis(18446744073709551, 616000000), max);
  // Here the multiplication by 1000 overflows already, before the nanoseconds are added.
  EXPECT_EQ(epoch_millis(std::numeric_limits<std::int64_t>::max(), 999999999), max);
}

TEST(AddedAtTest, CreationTimeElseModificationTime) {
  TempHome home;
  fs::path file = home.path / "f";
  write_file(file, "x");
  // Date the modification time before 1970: a file system that reports a
  // creation time gives that (now), one that does not gives null.
  timespec times[2] = {{0, UTIME_OMIT}, {-86400, 0}};
  // The first entry is the access time, left as it is; the second puts the modification time one
  // day before 1970. Setting these times does not change the creation time, so the two sources can
  // be told apart.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct statx sx {};
  ASSERT_EQ(::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &sx), 0);
  auto value = added_at(file);
  // The kernel sets this bit only when the file system supplied a creation time, so the
  // expectation follows the machine the test runs on.
  if (sx.stx_mask & STATX_BTIME) {
    EXPECT_EQ(value, epoch_millis(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec));
  } else {
    // The fallback is the modification time of -86400 s, which is before the epoch and so yields
    // no value.
    EXPECT_EQ(value, std::nullopt);
  }
  EXPECT_EQ(added_at(home.path / "missing"), std::nullopt);
}

// ---- parse_skill --------------------------------------------------------

class ParseSkillTest : public ::testing::Test {
 protected:
  // Writes the text as the SKILL.md of the given folder under .agents/skills and returns that path
  // without resolving links. The folder name matters to the tests, because the skill key and part
  // of the portability decision come from it.
  fs::path skill(const std::string& folder, const std::string& text) {
    fs::path file = home.path / ".agents" / "skills" / folder / "SKILL.md";
    write_file(file, text);
    return file;
  }
  // The framework builds a new fixture object for each test, so the folders made by one test are
  // not seen by the next.
  TempHome home;
};

TEST_F(ParseSkillTest, PortableSkillAndItsJson) {
  fs::path file = skill("my-skill", "---\nname: \"  My Skill \"\ndescription: Does things.\nextra: [1]\n---\n# Body\n");
  // The last argument is passed as true although nothing here is a link: the symlinked field
  // checked below repeats what the caller says and is not worked out from the file.
  auto parsed = parse_skill(home.path, file, SkillSource::cursor, true);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  const SkillSummary& s = parsed->summary;
  EXPECT_EQ(parsed->key, fs::canonical(file));
  EXPECT_EQ(s.skill_key, "my-skill");
  EXPECT_EQ(s.name, "My Skill");
  EXPECT_TRUE(s.portable);
  EXPECT_TRUE(s.symlinked);
  EXPECT_EQ(s.file, file);
  ASSERT_TRUE(s.added_at.has_value());

  // ordered_json keeps keys in the order they were inserted, which is what lets the test pin the
  // order of the output. The symlinked flag is not among the keys.
  nlohmann::ordered_json j = s;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"skillKey", "name", "description", "path", "displayPath", "addedAt",
                                            "sources", "portable"}));
  EXPECT_EQ(j["description"], "Does things.");
  EXPECT_EQ(j["path"], file.string());
  // The home folder is shortened to ~ for display only; path keeps the full location.
  EXPECT_EQ(j["displayPath"], "~/.agents/skills/my-skill/SKILL.md");
  EXPECT_EQ(j["sources"], nlohmann::ordered_json::array({"cursor"}));
  // A missing time must be written as an explicit null, not left out. The copy makes sure of this
  // even where the file system did supply a time.
  SkillSummary no_time = s;
  no_time.added_at.reset();
  EXPECT_TRUE(nlohmann::ordered_json(no_time)["addedAt"].is_null());
}

TEST_F(ParseSkillTest, NameDescriptionAndPortability) {
  const std::string e = "\xC3\xA9";  // two bytes, one character
  struct Case {
    const char* label;
    std::string folder;
    std::string text;
    std::string name;
    std::string description;
    bool portable;
  };
  // A null or blank name falls back to the folder name, and the skill is then not portable. Limits
  // are 128 characters for the name and 1024 for the description, counted after trimming: the 1024
  // row has a space at each end and still passes. Text over a limit comes back whole, and only the
  // portable flag turns false. The folder name has to be portable too, as My_Skill shows.
  std::vector<Case> cases = {
      {"no front matter", "plain", "# Just a body\n", "plain", "", false},
      {"empty block", "empty", "---\n---\nbody\n", "empty", "", false},
      {"null name", "nul", "---\nname: ~\ndescription: d\n---\n", "nul", "d", false},
      {"blank name", "blank", "---\nname: \"  \"\ndescription: d\n---\n", "blank", "d", false},
      {"numeric name", "num", "---\nname: 123\ndescription: d\n---\n", "123", "d", true},
      {"no description", "nodesc", "---\nname: a\n---\n", "a", "", false},
      {"description 1024 chars", "d1024", "---\nname: a\ndescription: ' " + repeat(e, 1024) + " '\n---\n", "a",
       repeat(e, 1024), true},
      {"description 1025 chars", "d1025", "---\nname: a\ndescription: " + repeat(e, 1025) + "\n---\n", "a",
       repeat(e, 1025), false},
      {"name 128 chars", "n128", "---\nname: " + repeat(e, 128) + "\ndescription: d\n---\n", repeat(e, 128), "d", true},
      {"name 129 chars", "n129", "---\nname: " + repeat(e, 129) + "\ndescription: d\n---\n", repeat(e, 129), "d",
       false},
      {"name with a tab", "tab", "---\nname: \"a\\tb\"\ndescription: d\n---\n", "a\tb", "d", false},
      {"folder not portable", "My_Skill", "---\nname: a\ndescription: d\n---\n", "a", "d", false},
      {"BOM and CRLF", "crlf", "\xEF\xBB\xBF---\r\nname: a\r\ndescription: d\r\n---\r\n", "a", "d", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The folder name in each row is different, so no case reads a file written by another.
    auto parsed = parse_skill(home.path, skill(c.folder, c.text), SkillSource::agents, false);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->summary.skill_key, c.folder);
    EXPECT_EQ(parsed->summary.name, c.name);
    EXPECT_EQ(parsed->summary.description, c.description);
    EXPECT_EQ(parsed->summary.portable, c.portable);
  }
}

TEST_F(ParseSkillTest, ProblemsBecomeIssues) {
  ::mkfifo((home.path / "fifo").c_str(), 0644);
  fs::create_directories(home.path / "fifo-skill");
  // Opening a FIFO to read normally blocks until somebody writes, and nobody does here. A reader
  // that opened the link without care would hang the test instead of failing it.
  fs::create_symlink(home.path / "fifo", home.path / "fifo-skill" / "SKILL.md");
  fs::create_directories(home.path / "dev-skill");
  // This device never reports an end of file, so reading until the end would not finish.
  fs::create_symlink("/dev/zero", home.path / "dev-skill" / "SKILL.md");
  fs::create_directories(home.path / "dir-skill" / "SKILL.md");
  fs::create_directories(home.path / "dangling");
  fs::create_symlink(home.path / "nowhere", home.path / "dangling" / "SKILL.md");
  // A sparse file: over the scan limit without using the disk space.
  fs::path huge = home.path / "huge" / "SKILL.md";
  // The file has to exist before truncate can extend it. Its front matter is also left open, so
  // the expected size message shows that the limit is applied before the text is examined.
  write_file(huge, "---\nname: a\n");
  ::truncate(huge.c_str(), static_cast<off_t>(scan_read_limit) + 1);

  struct Case {
    fs::path file;
    std::string message;
  };
  std::vector<Case> cases = {
      {home.path / "fifo-skill" / "SKILL.md", "not a regular file"},
      {home.path / "dev-skill" / "SKILL.md", "not a regular file"},
      {home.path / "dir-skill" / "SKILL.md", "not a regular file"},
      {home.path / "dangling" / "SKILL.md", "No such file or directory (os error 2)"},
      {home.path / "missing" / "SKILL.md", "No such file or directory (os error 2)"},
      {huge, too_large_message},
      {skill("bad-utf8", "---\nname: caf\xE9\n---\n"), "stream did not contain valid UTF-8"},
      {skill("open", "---\nname: a\n"), "SKILL.md frontmatter is not closed"},
      {skill("only-fence", "---"), "SKILL.md frontmatter is not closed"},
      {skill("twice", "---\nname: a\nname: b\n---\n"), "duplicate field `name` at line 2 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto parsed = parse_skill(home.path, c.file, SkillSource::agents, false);
    ASSERT_FALSE(parsed.has_value());
    // The issue carries the path as the caller gave it, not a resolved one; the dangling and
    // missing files would have no canonical path to report.
    EXPECT_EQ(parsed.error(), (ScanIssue{c.file.string(), c.message}));
  }
  // A rule-delimited Markdown body that is not a mapping is an issue too.
  auto prose = parse_skill(home.path, skill("prose", "---\nJust prose.\n---\n"), SkillSource::agents, false);
  ASSERT_FALSE(prose.has_value());
  // The text between the fences is valid YAML, a single string, so the failure comes from the
  // metadata reader and not from finding the front matter.
  EXPECT_NE(prose.error().message.find("expected struct SkillMetadata"), std::string::npos);
}

TEST_F(ParseSkillTest, NonUtf8FolderIsNeverPortable) {
  // The byte 0xFF cannot occur in UTF-8, but a Linux file name may contain it.
  fs::path file = skill("my\xFFskill", "---\nname: a\ndescription: d\n---\n");
  auto parsed = parse_skill(home.path, file, SkillSource::claude, false);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->summary.skill_key, "unnamed-skill");
  // The fallback key "unnamed-skill" would itself pass the portable name rule, so portability has
  // to be judged from the real folder name and not from the key.
  EXPECT_FALSE(parsed->summary.portable);
  // The bad byte is shown as U+FFFD, which is EF BF BD in UTF-8, so the display text can go into
  // JSON. It no longer names the file on disk.
  EXPECT_EQ(parsed->summary.display_path, "~/.agents/skills/my\xEF\xBF\xBDskill/SKILL.md");
  EXPECT_EQ(parsed->summary.file.native(), file.native());  // raw bytes kept
  // The raw path must still open the file, which the display form could not do.
  EXPECT_TRUE(fs::exists(parsed->summary.file));
}

TEST_F(ParseSkillTest, KeyIsTheCanonicalPath) {
  fs::path real = skill("real", "---\nname: a\ndescription: d\n---\n");
  fs::create_directories(home.path / ".claude" / "skills");
  // The link is on the skill's folder, so SKILL.md itself is a regular file whichever way it is
  // reached.
  fs::create_directory_symlink(real.parent_path(), home.path / ".claude" / "skills" / "linked");
  fs::path through_link = home.path / ".claude" / "skills" / "linked" / "SKILL.md";
  auto parsed = parse_skill(home.path, through_link, SkillSource::claude, true);
  ASSERT_TRUE(parsed.has_value());
  // The key resolves links, so the same skill found under two roots has one key and can be
  // recognised as one.
  EXPECT_EQ(parsed->key, fs::canonical(real));
  EXPECT_EQ(parsed->summary.path, through_link.string());
  // The path and the skill key stay with the route that was taken: the name comes from the link
  // "linked", not from the folder "real" behind it.
  EXPECT_EQ(parsed->summary.skill_key, "linked");
}

}  // namespace
}  // namespace norvelta::skills
