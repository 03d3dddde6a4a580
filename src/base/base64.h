#pragma once
// Base64 in the one form the cloud service and Norvelta exchange: the
// standard alphabet of RFC 4648 with `=` padding to a multiple of four
// characters, no line breaks and no other characters. The decoder accepts
// exactly what the encoder produces for some byte string and nothing else,
// so every byte string has a single accepted text.
#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace norvelta::base {

enum class Base64Error {
  invalid,    // not the strict form (alphabet, padding, length, unused bits)
  too_large,  // well-formed, but decodes to more than the allowed bytes
};

// Encodes bytes with the standard alphabet and padding.
std::string encode_base64(std::string_view bytes);

// Number of characters encode_base64 produces for `size` bytes.
constexpr std::size_t encoded_base64_size(std::size_t size) { return (size + 2) / 3 * 4; }

// Decodes the strict form in one pass. A malformed text is refused
// (invalid) whatever its size; a well-formed text whose decoded size would
// exceed `max_decoded` is refused (too_large) without any allocation, so an
// oversized input never costs memory.
[[nodiscard]] std::expected<std::string, Base64Error> decode_base64(
    std::string_view text, std::size_t max_decoded = std::numeric_limits<std::size_t>::max());

}  // namespace norvelta::base
