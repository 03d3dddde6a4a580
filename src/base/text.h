#pragma once
// Text helpers shared by every module. Texts are UTF-8 in std::string;
// paths and other outside bytes are turned into text with lossy_utf8.
#include <cstddef>
#include <string>
#include <string_view>

namespace norvelta::base {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD, using
// the maximal-subpart rule (each maximal invalid prefix becomes one U+FFFD).
std::string lossy_utf8(std::string_view bytes);

// Removes every character of the Unicode White_Space property from both ends.
// Meant for valid UTF-8; an ill-formed sequence is never read past and
// counts as U+FFFD (not white space), so trimming stops there.
std::string trim_white_space(std::string_view text);
bool is_white_space(char32_t c);

// Number of Unicode scalar values in valid UTF-8 text (for other bytes it
// counts the bytes that are not continuation bytes).
std::size_t scalar_count(std::string_view text);

// Full lower-case mapping in the root locale (ICU; never the process locale).
std::string to_lower_full(std::string_view text);

// Three-way comparison of two UTF-8 texts in the order of their UTF-16 code
// units (so a supplementary character sorts before U+E000..U+FFFF).
// Ill-formed bytes compare as U+FFFD.
int compare_utf16(std::string_view a, std::string_view b);
struct Utf16Less {
  bool operator()(std::string_view a, std::string_view b) const { return compare_utf16(a, b) < 0; }
};

// Decodes one scalar value at `pos` and advances `pos` past it. Never reads
// outside `text`: an ill-formed sequence (its maximal subpart, as lossy_utf8
// replaces it) decodes to U+FFFD, and `pos` at or past the end gives U+FFFD
// and is set to the end.
char32_t next_scalar(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

}  // namespace norvelta::base
