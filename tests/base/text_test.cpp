// UTF-8 repair, Unicode white space, lower-case mapping and UTF-16 order.
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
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
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "a"),
            "\xE2\x80\x8B"
            "a");  // U+200B is not White_Space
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

// A view of exactly `bytes` in a heap block of that size, with no NUL after
// it, so that AddressSanitizer reports any read past the end.
class ExactBuffer {
 public:
  explicit ExactBuffer(const std::string& bytes) : size_(bytes.size()), data_(new char[bytes.size()]) {
    std::memcpy(data_.get(), bytes.data(), bytes.size());
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

TEST(TextTest, DecodingIllFormedTextNeverReadsPastTheEnd) {
  struct Case {
    std::string bytes;
    std::vector<char32_t> scalars;  // what next_scalar yields, in order
  };
  std::vector<Case> cases = {
      {"a\xC3\xA9", {U'a', 0xE9}},
      {"\xC3", {0xFFFD}},                        // lead byte alone at the end
      {"\xE2\x80", {0xFFFD}},                    // truncated three-byte form
      {"\xF0\x9F\x98", {0xFFFD}},                // truncated four-byte form
      {"\x80\xBF", {0xFFFD, 0xFFFD}},             // stray continuation bytes
      {"\xF0\xE2\x80\xA8", {0xFFFD, 0x2028}},    // bad lead, then a good scalar
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // surrogate
      {"\xFFx", {0xFFFD, U'x'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    ExactBuffer buffer(c.bytes);
    std::string_view text = buffer.view();
    std::vector<char32_t> got;
    for (std::size_t pos = 0; pos < text.size();) got.push_back(next_scalar(text, pos));
    EXPECT_EQ(got, c.scalars);
    // One U+FFFD per maximal subpart, exactly as lossy_utf8 writes them.
    std::string rebuilt;
    for (char32_t scalar : got) append_utf8(rebuilt, scalar);
    EXPECT_EQ(rebuilt, lossy_utf8(c.bytes));
  }
  std::size_t past = 7;
  EXPECT_EQ(next_scalar("ab", past), 0xFFFDu);
  EXPECT_EQ(past, 2u);

  // Trimming and comparing ill-formed text stays inside it too; a bad byte
  // is not white space, so trimming stops at it.
  struct Trim {
    std::string bytes, expected;
  };
  std::vector<Trim> trims = {
      {" \xE2\x80", "\xE2\x80"},
      {"\xC3 ", "\xC3"},
      {" \xE3\x80", "\xE3\x80"},           // U+3000 cut short is not white space
      {"\x80\xE3\x80\x80", "\x80"},        // ... but a whole one after a bad byte is
      {"\xE3\x80\x80\xF0\x9F", "\xF0\x9F"},
      {"\t\xC2", "\xC2"},
  };
  for (const auto& t : trims) {
    ExactBuffer buffer(t.bytes);
    EXPECT_EQ(trim_white_space(buffer.view()), t.expected) << ::testing::PrintToString(t.bytes);
  }
  ExactBuffer cut("a\xF0\x9F"), whole("a\xF0\x9F\x98\x80");
  EXPECT_EQ(compare_utf16(cut.view(), cut.view()), 0);
  EXPECT_GT(compare_utf16(cut.view(), "a"), 0);
  // The cut sequence reads as U+FFFD, which sorts after a supplementary
  // character's high surrogate.
  EXPECT_GT(compare_utf16(cut.view(), whole.view()), 0);
}

}  // namespace
}  // namespace norvelta::base
