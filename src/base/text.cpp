#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

namespace norvelta::base {

namespace {

// Length of the well-formed sequence starting at `p`, or 0 when the byte at
// `p` does not start one. `maximal` receives the length of the maximal
// subpart to replace with one U+FFFD when the sequence is ill-formed.
std::size_t sequence_length(const unsigned char* p, std::size_t left, std::size_t& maximal) {
  unsigned char b0 = p[0];
  maximal = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= left) return 0;
    unsigned char b = p[i];
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    maximal = i + 1;
  }
  return need;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0, n = bytes.size(), maximal;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = sequence_length(p + i, n - i, maximal);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0, n = bytes.size(), maximal;
  std::string out;
  out.reserve(n);
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i]));
      ++i;
      continue;
    }
    std::size_t len = sequence_length(p + i, n - i, maximal);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += maximal;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

char32_t next_scalar(std::string_view text, std::size_t& pos) {
  // Past the end there is nothing to decode; answer U+FFFD and stay at the
  // end so that no caller ever reads outside `text`.
  if (pos >= text.size()) {
    pos = text.size();
    return 0xFFFD;
  }
  auto p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    pos += 1;
    return b0;
  }
  // Non-ASCII: validate before decoding, so a truncated or ill-formed
  // sequence (text that was never checked) never reads past the end. Each
  // maximal ill-formed subpart reads as one U+FFFD, as lossy_utf8 writes it.
  std::size_t maximal;
  std::size_t length = sequence_length(p, text.size() - pos, maximal);
  if (length == 0) {
    pos += maximal;
    return 0xFFFD;
  }
  pos += length;
  if (length == 2) return (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
  if (length == 3) return (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  return (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  // ASCII answers without ICU: tab, line feed, vertical tab, form feed,
  // carriage return and space are its only White_Space characters.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string trim_white_space(std::string_view text) {
  // Only the two ends are looked at, so a long text with little white space
  // around it costs next to nothing.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t pos = start;
    if (!is_white_space(next_scalar(text, pos))) break;
    start = pos;
  }
  std::size_t end = text.size();
  while (end > start) {
    // The last scalar starts at most three continuation bytes before the
    // end; it counts as white space only when it decodes cleanly to exactly
    // the bytes up to `end` (an ill-formed tail is U+FFFD, which is not).
    std::size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    std::size_t pos = lead;
    char32_t c = next_scalar(text.substr(0, end), pos);
    if (pos != end || !is_white_space(c)) break;
    end = lead;
  }
  return std::string(text.substr(start, end - start));
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char b : text) {
    if ((b & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string to_lower_full(std::string_view text) {
  // Fast path: ASCII needs no ICU round trip.
  bool ascii = true;
  for (unsigned char b : text) {
    if (b >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(text);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  std::string valid = lossy_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length16 = 0;
  u_strFromUTF8(nullptr, 0, &length16, valid.data(), static_cast<int32_t>(valid.size()), &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> source(static_cast<std::size_t>(length16) + 1);
  u_strFromUTF8(source.data(), length16 + 1, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return valid;
  std::vector<UChar> lowered(static_cast<std::size_t>(length16) * 3 + 16);
  status = U_ZERO_ERROR;
  int32_t lower_length =
      u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(), length16, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.resize(static_cast<std::size_t>(lower_length) + 1);
    status = U_ZERO_ERROR;
    lower_length =
        u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(), length16, "", &status);
  }
  if (U_FAILURE(status)) return valid;
  std::string out;
  int32_t length8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &length8, lowered.data(), lower_length, &status);
  out.resize(static_cast<std::size_t>(length8));
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length8, nullptr, lowered.data(), lower_length, &status);
  if (U_FAILURE(status)) return valid;
  return out;
}

int compare_utf16(std::string_view a, std::string_view b) {
  // Map each scalar to the first UTF-16 code unit it produces; ties between
  // two supplementary characters fall back to scalar order, which matches the
  // order of their second code units.
  auto key = [](char32_t c) -> char32_t { return c >= 0x10000 ? 0xD800 + ((c - 0x10000) >> 10) : c; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca = next_scalar(a, i), cb = next_scalar(b, j);
    if (ca == cb) continue;
    char32_t ka = key(ca), kb = key(cb);
    if (ka != kb) return ka < kb ? -1 : 1;
    return ca < cb ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace norvelta::base
