#include "base/hash.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <new>

namespace norvelta::base {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Allocation or initialisation failure of a built-in digest means the
  // process is out of memory; there is no meaningful way to go on.
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_, digest.data(), &size);
  return digest;
}

std::string Sha256::finish_hex() {
  auto digest = finish();
  return hex_lower(digest.data(), digest.size());
}

std::string hex_lower(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

}  // namespace norvelta::base
