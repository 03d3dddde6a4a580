// UTF-8 repair, Unicode white space, lower-case mapping and UTF-16 order.
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvelta::base {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(TextTest, LossyUtf8ReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      // The example of the Unicode standard (U+FFFD substitution of maximal
      // subparts): F1 80 80 is one subpart, E1 80 another, C2 a third.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
      {"\xC0\xAF", fffd + fffd},                   // overlong lead byte
      {"\xE0\x80\x80", fffd + fffd + fffd},        // overlong three-byte form
      {"\xED\xA0\x80", fffd + fffd + fffd},        // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"x\xF0\x9F\x98", "x" + fffd},               // truncated at the end
      {"\xF0\x9F\x98x", fffd + "x"},
      {"\xFF\xFE", fffd + fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.expected) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected) << ::testing::PrintToString(c.bytes);
  }
}

TEST(TextTest, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 \t\r\n a b \xC2\x85\xC2\xA0\xE2\x80\xA9"), "a b");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // U+200B is not White_Space
  EXPECT_EQ(trim_white_space(" \xE3\x80\x80 "), "");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space("\xC3\xA9"), "\xC3\xA9");
}

TEST(TextTest, ScalarCount) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
}

TEST(TextTest, LowerCaseIsFullAndLocaleIndependent) {
  struct Case {
    std::string text;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"ABC xyz", "abc xyz"},
      {"I", "i"},                              // root locale: no Turkish dotless i
      {"\xC4\xB0", "i\xCC\x87"},               // İ -> i + combining dot above
      {"\xE1\xBA\x9E", "\xC3\x9F"},            // ẞ -> ß
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ -> σας (final sigma)
      {"\xCE\xA3", "\xCF\x83"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.text), c.expected) << c.text;
}

TEST(TextTest, CompareUtf16OrdersByCodeUnits) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, high surrogate D83D
  const std::string tilde = "\xEF\xBD\x9E";      // U+FF5E
  EXPECT_LT(compare_utf16(emoji, tilde), 0);     // scalar order would say the opposite
  EXPECT_GT(compare_utf16(tilde, emoji), 0);
  EXPECT_EQ(compare_utf16("abc", "abc"), 0);
  EXPECT_LT(compare_utf16("ab", "abc"), 0);
  EXPECT_LT(compare_utf16("\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81"), 0);
  EXPECT_TRUE(Utf16Less{}("B", "a"));
}

}  // namespace
}  // namespace norvelta::base
