#include "base/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace norvelta::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr auto kDecode = make_decode_table();

// For the four positions of a quantum: each character's six bits shifted
// to their place in the 24-bit group, or kInvalidBit for a character
// outside the alphabet ('=' included, which is only read where it cannot
// be padding).
constexpr std::uint32_t kInvalidBit = 1u << 24;
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_shifted_tables() {
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  for (int position = 0; position < 4; ++position) {
    for (int c = 0; c < 256; ++c) {
      tables[position][c] = kDecode[c] == kInvalid ? kInvalidBit : std::uint32_t{kDecode[c]} << (6 * (3 - position));
    }
  }
  return tables;
}
constexpr auto kShifted = make_shifted_tables();

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string out(encoded_base64_size(bytes.size()), '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t full = bytes.size() / 3 * 3;
  char* o = out.data();
  for (std::size_t i = 0; i < full; i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - full;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{in[full]} << 16;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{in[full]} << 16) | (std::uint32_t{in[full + 1]} << 8);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::expected<std::string, Base64Error> decode_base64(std::string_view text, std::size_t max_decoded) {
  if (text.size() % 4 != 0) return std::unexpected(Base64Error::invalid);
  if (text.empty()) return std::string();

  // Only the last quantum may hold padding: "xx==" or "xxx=".
  std::size_t padding = 0;
  if (text[text.size() - 1] == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::size_t decoded = text.size() / 4 * 3 - padding;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t full = padding == 0 ? text.size() : text.size() - 4;
  std::uint32_t bad = 0;
  // The size is known from the length alone, so an oversized text is
  // refused without allocating anything; it is still read through once so
  // that a malformed text is reported as malformed whatever its size.
  if (decoded > max_decoded) {
    for (std::size_t i = 0; i < full; ++i) bad |= kShifted[0][p[i]];
    for (std::size_t i = full; i < text.size() - padding; ++i) bad |= kShifted[0][p[i]];
    if (padding == 2 && (kShifted[1][p[full + 1]] & (0x0Fu << 12))) bad |= kInvalidBit;
    if (padding == 1 && (kShifted[2][p[full + 2]] & (0x03u << 6))) bad |= kInvalidBit;
    return std::unexpected(bad & kInvalidBit ? Base64Error::invalid : Base64Error::too_large);
  }
  std::string out;
  // One pass: each character's table entry is its six bits already in
  // place, or a bit above them when it is not in the alphabet, so a
  // quantum costs four loads and the fault check one OR.
  out.resize_and_overwrite(decoded, [&](char* o, std::size_t) {
    std::size_t i = 0;
    // All but the last full quantum store four bytes, one of which the
    // next quantum overwrites.
    for (; i + 4 < full; i += 4) {
      std::uint32_t v = kShifted[0][p[i]] | kShifted[1][p[i + 1]] | kShifted[2][p[i + 2]] | kShifted[3][p[i + 3]];
      bad |= v;
      std::uint32_t bytes = __builtin_bswap32(v << 8);
      std::memcpy(o, &bytes, 4);
      o += 3;
    }
    if (i < full) {
      std::uint32_t v = kShifted[0][p[i]] | kShifted[1][p[i + 1]] | kShifted[2][p[i + 2]] | kShifted[3][p[i + 3]];
      bad |= v;
      o[0] = static_cast<char>(v >> 16);
      o[1] = static_cast<char>(v >> 8);
      o[2] = static_cast<char>(v);
      o += 3;
    }
    if (padding != 0) {
      const unsigned char* q = p + full;
      std::uint32_t v = kShifted[0][q[0]] | kShifted[1][q[1]];
      if (padding == 1) {
        v |= kShifted[2][q[2]];
        // The unused low bits of the last data character must be zero,
        // otherwise two different texts would decode to the same bytes.
        if (kShifted[2][q[2]] & (0x03u << 6)) bad |= kInvalidBit;
      } else if (kShifted[1][q[1]] & (0x0Fu << 12)) {
        bad |= kInvalidBit;
      }
      bad |= v;
      o[0] = static_cast<char>(v >> 16);
      if (padding == 1) o[1] = static_cast<char>(v >> 8);
    }
    return decoded;
  });
  if (bad & kInvalidBit) return std::unexpected(Base64Error::invalid);
  return out;
}

}  // namespace norvelta::base
