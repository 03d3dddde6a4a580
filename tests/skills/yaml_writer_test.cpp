// The front-matter writer: every value must read back through the
// program's own reader as the very same text, and no written line may be
// mistaken for the end of the front matter.
#include "skills/yaml_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "skills/front_matter.h"

namespace norvelta::skills {
namespace {

struct Case {
  const char* label;
  std::string text;
};

std::string thousand_and_twenty_four() {
  std::string text;
  for (int i = 0; i < 1024; ++i) text += (i % 2 == 0) ? "\xE6\x96\x87" : "a";  // mixes 文 and a
  return text;
}

std::vector<Case> description_cases() {
  return {
      {"null", "null"},
      {"tilde", "~"},
      {"number", "123"},
      {"boolean", "true"},
      {"mapping", "a: b"},
      {"comment", "#x"},
      {"sequence", "- x"},
      {"flow sequence", "[a]"},
      {"anchor", "&a"},
      {"block indicator", "|x"},
      {"single quotes", "'q'"},
      {"double quotes", "\"q\""},
      {"closing line inside", "a\n---\nb"},
      {"indented closing line inside", "a\n   ---  \nb"},
      {"carriage return", "a\rb"},
      {"tab", "a\tb"},
      {"control character", std::string("a\x01") + "b"},
      {"nul byte", std::string("a\0b", 3)},
      {"chinese", "\xE7\x94\xA8\xE4\xBA\x8E\xE5\xA4\x84\xE7\x90\x86 PDF \xE6\x96\x87\xE4\xBB\xB6"},
      {"1024 characters", thousand_and_twenty_four()},
      {"two lines", "first line\nsecond line"},
      {"blank line between", "first\n\nsecond"},
      {"backslash and quotes", "C:\\path \"x\" 'y'"},
      {"line separator",
       "a\xE2\x80\xA8"
       "b"},
      {"next line",
       "a\xC2\x85"
       "b"},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "x"},
      {"document end", "...\nmore"},
      {"trailing colon", "note:"},
      {"space hash", "a #b"},
      {"percent", "%YAML"},
      {"float", "1.5e3"},
      {"hex", "0x1F"},
      {"dot inf", ".inf"},
      {"yes", "yes"},
      {"plain text", "Extract text and tables from PDF files"},
  };
}

// Reads the block exactly as the scan reads a SKILL.md.
SkillMetadata read_back(const std::string& yaml) {
  std::string document = "---\n" + yaml + "---\n\nInstructions here.\n";
  auto block = frontmatter(document);
  EXPECT_TRUE(block.has_value());
  if (!block || !*block) return {};
  EXPECT_EQ(**block, yaml) << "the front matter ended early";
  auto metadata = read_skill_metadata(**block);
  EXPECT_TRUE(metadata.has_value()) << metadata.error();
  return metadata.value_or(SkillMetadata{});
}

TEST(YamlWriterTest, DescriptionsReadBackUnchanged) {
  for (const auto& c : description_cases()) {
    SCOPED_TRACE(c.label);
    auto yaml = write_skill_metadata({"pdf-tools", c.text});
    ASSERT_TRUE(yaml.has_value()) << yaml.error();
    EXPECT_TRUE(yaml->starts_with("name: pdf-tools\ndescription: ")) << *yaml;
    EXPECT_TRUE(yaml->ends_with("\n"));
    // No written line may close the front matter early or carry a CR.
    std::size_t start = 0;
    while (start < yaml->size()) {
      std::size_t end = yaml->find('\n', start);
      std::string line = yaml->substr(start, end - start);
      EXPECT_NE(base::trim_white_space(line), "---") << *yaml;
      EXPECT_EQ(line.find('\r'), std::string::npos) << *yaml;
      start = end + 1;
    }
    SkillMetadata back = read_back(*yaml);
    EXPECT_EQ(back.name, std::optional<std::string>("pdf-tools"));
    EXPECT_EQ(back.description, std::optional<std::string>(c.text)) << *yaml;
  }
}

TEST(YamlWriterTest, ValuesOtherReadersWouldRetypeAreQuoted) {
  // Our reader keeps "123" as text even when plain, but the agents' YAML
  // readers would see a number, a boolean or null: such names are quoted.
  for (std::string name : {"123", "true", "null", "yes", "off", "1e3", "0x1f"}) {
    SCOPED_TRACE(name);
    auto yaml = write_skill_metadata({name, "Does things"});
    ASSERT_TRUE(yaml.has_value()) << yaml.error();
    EXPECT_FALSE(yaml->starts_with("name: " + name + "\n")) << *yaml;
    EXPECT_EQ(read_back(*yaml).name, std::optional<std::string>(name));
  }
}

TEST(YamlWriterTest, ChoosesPlainLiteralOrQuotedStyle) {
  EXPECT_EQ(yaml_value("Extract text from PDF files"), "Extract text from PDF files");
  EXPECT_EQ(yaml_value("first line\nsecond line"), "|-\n  first line\n  second line");
  EXPECT_EQ(yaml_value("a\n---\nb"), "\"a\\n---\\nb\"");
  EXPECT_EQ(yaml_value("null"), "\"null\"");
  EXPECT_EQ(yaml_value("a\rb"), "\"a\\rb\"");

  auto yaml = write_skill_metadata({"pdf-tools", "Reads PDFs"});
  ASSERT_TRUE(yaml.has_value());
  EXPECT_EQ(*yaml, "name: pdf-tools\ndescription: Reads PDFs\n");
}

TEST(YamlWriterTest, RefusesTextThatIsNotUtf8) {
  auto yaml = write_skill_metadata({"pdf-tools", "bad \xFF byte"});
  ASSERT_FALSE(yaml.has_value());
  EXPECT_FALSE(yaml.error().empty());
}

}  // namespace
}  // namespace norvelta::skills
