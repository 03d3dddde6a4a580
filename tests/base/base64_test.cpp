#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace norvelta::base {
namespace {

TEST(Base64, DecodesOnlyTheStrictForm) {
  struct Case {
    std::string text;
    bool valid;
    std::string bytes;
  };
  const Case cases[] = {
      {"QQ==", true, "A"},
      {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},
      {"", true, ""},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"QQ", false, ""},        // padding missing
      {"QR==", false, ""},      // unused bits not zero
      {"QUJ=", false, ""},      // unused bits not zero (one pad)
      {"QQ= ", false, ""},      // trailing space
      {" QQ==", false, ""},     // leading space
      {"QQ\n==", false, ""},    // line break
      {"QUJD\n", false, ""},
      {"-_-_", false, ""},      // URL-safe alphabet
      {"QQ=A", false, ""},      // padding inside
      {"Q===", false, ""},      // too much padding
      {"====", false, ""},
      {"QQ==QQ==", false, ""},  // padding before the end
      {"QUJDQ", false, ""},     // length not a multiple of four
      {std::string("QQ\0=", 4), false, ""},
  };
  for (const auto& c : cases) {
    auto decoded = decode_base64(c.text);
    EXPECT_EQ(decoded.has_value(), c.valid) << c.text;
    if (c.valid && decoded) {
      EXPECT_EQ(*decoded, c.bytes) << c.text;
    } else if (!decoded) {
      EXPECT_EQ(decoded.error(), Base64Error::invalid) << c.text;
    }
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    std::string encoded = encode_base64(bytes);
    EXPECT_EQ(encoded.size(), encoded_base64_size(bytes.size()));
    auto decoded = decode_base64(encoded);
    ASSERT_TRUE(decoded.has_value()) << i;
    EXPECT_EQ(*decoded, bytes);
    bytes.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  }
}

// Decoding checks characters as it goes: a foreign character anywhere in
// a long text, padded or not, must still be caught.
TEST(Base64, RefusesAForeignCharacterAtAnyPosition) {
  for (std::size_t size : {30u, 31u, 32u}) {
    const std::string good = encode_base64(std::string(size, 'x'));
    std::size_t data_chars = good.find('=') == std::string::npos ? good.size() : good.find('=');
    for (std::size_t at = 0; at < data_chars; ++at) {
      for (char foreign : {'!', '=', '\0', '\x80', '-'}) {
        std::string bad = good;
        bad[at] = foreign;
        EXPECT_FALSE(decode_base64(bad).has_value()) << size << " at " << at;
        EXPECT_EQ(decode_base64(bad, 1).error(), Base64Error::invalid) << size << " at " << at;
      }
    }
  }
}

TEST(Base64, RefusesOversizedOutputBeforeDecoding) {
  EXPECT_TRUE(decode_base64("QUJD", 3).has_value());
  auto too_large = decode_base64("QUJD", 2);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), Base64Error::too_large);
  // A malformed text is reported as malformed, whatever its size.
  EXPECT_EQ(decode_base64("QUJ!", 0).error(), Base64Error::invalid);
  EXPECT_EQ(decode_base64("QQ==", 1).value(), "A");
}

}  // namespace
}  // namespace norvelta::base
