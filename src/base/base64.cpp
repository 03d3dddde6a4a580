#include "base/base64.h"

#include <array>
#include <cstdint>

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

inline std::uint8_t value_of(char c) { return kDecode[static_cast<unsigned char>(c)]; }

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
  std::size_t data_chars = text.size() - padding;

  // Validate every character first, so that the size test below and the
  // allocation only ever happen for a text of the strict form.
  for (std::size_t i = 0; i < data_chars; ++i) {
    if (value_of(text[i]) == kInvalid) return std::unexpected(Base64Error::invalid);
  }
  // The unused low bits of the last data character must be zero, otherwise
  // two different texts would decode to the same bytes.
  if (padding == 2 && (value_of(text[data_chars - 1]) & 0x0F) != 0) return std::unexpected(Base64Error::invalid);
  if (padding == 1 && (value_of(text[data_chars - 1]) & 0x03) != 0) return std::unexpected(Base64Error::invalid);

  std::size_t decoded = text.size() / 4 * 3 - padding;
  if (decoded > max_decoded) return std::unexpected(Base64Error::too_large);

  std::string out(decoded, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::size_t full = padding == 0 ? text.size() : text.size() - 4;
  const char* p = text.data();
  for (std::size_t i = 0; i < full; i += 4) {
    std::uint32_t v = (std::uint32_t{value_of(p[i])} << 18) | (std::uint32_t{value_of(p[i + 1])} << 12) |
                      (std::uint32_t{value_of(p[i + 2])} << 6) | value_of(p[i + 3]);
    *o++ = static_cast<unsigned char>(v >> 16);
    *o++ = static_cast<unsigned char>(v >> 8);
    *o++ = static_cast<unsigned char>(v);
  }
  if (padding != 0) {
    std::uint32_t v = (std::uint32_t{value_of(p[full])} << 18) | (std::uint32_t{value_of(p[full + 1])} << 12);
    if (padding == 1) v |= std::uint32_t{value_of(p[full + 2])} << 6;
    *o++ = static_cast<unsigned char>(v >> 16);
    if (padding == 1) *o++ = static_cast<unsigned char>(v >> 8);
  }
  return out;
}

}  // namespace norvelta::base
