#include "base/hash.h"

#include <openssl/evp.h>

#include <algorithm>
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
  // The SHA extensions hash faster than a single stream of loads brings
  // data in from memory: fed a large buffer in one call, the digest runs at
  // about two thirds of its in-cache speed. Feeding small pieces while
  // asking the CPU to fetch the piece after next keeps it at cache speed.
  constexpr std::size_t kPiece = 2048;
  constexpr std::size_t kAhead = 2 * kPiece;
  constexpr std::size_t kLine = 64;
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  if (size < 8 * kPiece) {
    if (size != 0) EVP_DigestUpdate(ctx_, data, size);
    return;
  }
  for (std::size_t offset = 0; offset < std::min(size, kAhead); offset += kLine) __builtin_prefetch(data + offset);
  for (std::size_t offset = 0; offset < size; offset += kPiece) {
    std::size_t ahead = offset + kAhead;
    std::size_t ahead_end = std::min(size, ahead + kPiece);
    for (std::size_t line = ahead; line < ahead_end; line += kLine) __builtin_prefetch(data + line);
    EVP_DigestUpdate(ctx_, data + offset, std::min(kPiece, size - offset));
  }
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
