#pragma once
// SHA-256 (FIPS 180-4) through OpenSSL, fed in pieces so that large inputs
// are never joined in memory. Digests are rendered as 64 lower-case
// hexadecimal digits, the form every Norvelta record uses.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace norvelta::base {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Finishes the digest; the object must not be fed afterwards.
  std::array<std::uint8_t, 32> finish();
  std::string finish_hex();

 private:
  EVP_MD_CTX* ctx_;
};

// Lower-case hexadecimal form of bytes.
std::string hex_lower(const std::uint8_t* bytes, std::size_t size);

// SHA-256 of one byte string, in hexadecimal.
std::string sha256_hex(std::string_view bytes);

}  // namespace norvelta::base
