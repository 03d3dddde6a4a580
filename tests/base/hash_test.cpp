#include "base/hash.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

namespace norvelta::base {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Large inputs are fed to OpenSSL in pieces; the digest must not depend on
// how the caller or the hasher cut the input.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  std::string data(3 * 1024 * 1024 + 12345, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  unsigned char expected[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), expected);
  std::string want = hex_lower(expected, sizeof expected);
  EXPECT_EQ(sha256_hex(data), want);
  for (std::size_t cut : {std::size_t{1}, std::size_t{2047}, std::size_t{16384}, std::size_t{1000001}}) {
    Sha256 hasher;
    for (std::size_t offset = 0; offset < data.size(); offset += cut) {
      hasher.update(std::string_view(data).substr(offset, cut));
    }
    EXPECT_EQ(hasher.finish_hex(), want) << cut;
  }
}

}  // namespace
}  // namespace norvelta::base
