#include "base/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/text.h"

namespace norvelta::base {

namespace {

constexpr char32_t kEof = 0xFFFFFFFF;

// ---------------------------------------------------------------------------
// Percent-encoding

bool in_c0_control_set(char32_t c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(char32_t c) { return in_query_set(c) || c == '\''; }
bool in_path_set(char32_t c) { return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(char32_t c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}
bool in_component_set(char32_t c) { return in_userinfo_set(c) || (c >= '$' && c <= '&') || c == '+' || c == ','; }
bool in_form_set(char32_t c) { return in_component_set(c) || c == '!' || (c >= '\'' && c <= ')') || c == '~'; }

using EncodeSet = bool (*)(char32_t);

EncodeSet set_predicate(PercentEncodeSet set) {
  switch (set) {
    case PercentEncodeSet::c0_control: return in_c0_control_set;
    case PercentEncodeSet::fragment: return in_fragment_set;
    case PercentEncodeSet::query: return in_query_set;
    case PercentEncodeSet::special_query: return in_special_query_set;
    case PercentEncodeSet::path: return in_path_set;
    case PercentEncodeSet::userinfo: return in_userinfo_set;
    case PercentEncodeSet::component: return in_component_set;
    case PercentEncodeSet::form_urlencoded: return in_form_set;
  }
  return in_c0_control_set;
}

void append_percent_byte(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

// Appends the code point `c`, percent-encoding its UTF-8 bytes when it is in
// `set`. Every code point above U+007E is in every set.
void encode_append(std::string& out, char32_t c, EncodeSet set, bool space_as_plus = false) {
  if (space_as_plus && c == ' ') {
    out.push_back('+');
    return;
  }
  if (!set(c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) append_percent_byte(out, b);
}

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(next_scalar(text, pos));
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

// ---------------------------------------------------------------------------
// Hosts

// Parses one part of an IPv4 address: decimal, octal with a leading "0", or
// hexadecimal with "0x". Values past 2^32 saturate; the caller refuses them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : text) {
    int digit = hex_value(static_cast<unsigned char>(ch));
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// A domain whose last label is a number is read as an IPv4 address (and
// refused when it is not a valid one), so "1.2.3.0x4" and "example.0" never
// reach a resolver as names.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid URL: invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return fail("invalid URL: invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid URL: invalid IPv4 address");
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
    return fail("invalid URL: invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

Result<std::string> parse_ipv6(std::u32string_view in) {
  auto invalid = [] { return fail("invalid URL: invalid IPv6 address"); };
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char32_t { return i < in.size() ? in[i] : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return invalid();
    if (at(p) == ':') {
      if (compress) return invalid();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces ("::ffff:192.0.2.1").
      if (length == 0) return invalid();
      p -= length;
      if (piece > 6) return invalid();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return invalid();
        }
        if (!is_ascii_digit(at(p))) return invalid();
        while (is_ascii_digit(at(p))) {
          unsigned number = at(p) - '0';
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return invalid();
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return invalid();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid();
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return invalid();
    } else if (at(p) != kEof) {
      return invalid();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid();
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    unsigned v = address[i];
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

bool is_forbidden_domain_byte(unsigned char ch) {
  switch (ch) {
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%':
    case 0x7F: return true;
    default: return ch < 0x20 || ch >= 0x80;
  }
}

// UTS #46 processing with the flags browsers use: no hyphen checks and no DNS
// length checks (a name longer than DNS allows is the resolver's business),
// joiner and bidirectional rules checked, non-transitional mapping so that
// "ß" and the joiners keep their own identity.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* handle = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status);
    if (U_FAILURE(status)) handle = nullptr;
    return std::unique_ptr<UIDNA, void (*)(UIDNA*)>(handle, uidna_close);
  }();
  return idna.get();
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  auto invalid = [] { return fail("invalid URL: invalid domain name"); };
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  bool has_ace_label = false;
  for (auto label : split_dots(domain)) {
    if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' && label[3] == '-')
      has_ace_label = true;
  }
  std::string result;
  if (ascii && !has_ace_label) {
    // For plain ASCII names UTS #46 processing amounts to lower-casing.
    result = domain;
    for (char& ch : result)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  } else {
    const UIDNA* idna = uts46();
    if (!idna) return invalid();
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t capacity = static_cast<int32_t>(domain.size()) * 4 + 64;
    result.resize(static_cast<std::size_t>(capacity));
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), result.data(),
                                            capacity, &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      status = U_ZERO_ERROR;
      info = UIDNA_INFO_INITIALIZER;
      result.resize(static_cast<std::size_t>(length));
      length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), result.data(), length,
                                      &info, &status);
    }
    if (U_FAILURE(status)) return invalid();
    result.resize(static_cast<std::size_t>(length));
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~kIgnored) != 0) return invalid();
  }
  if (result.empty()) return invalid();
  return result;
}

Result<std::string> parse_host(std::u32string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail("invalid URL: invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = lossy_utf8(percent_decode(to_utf8(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (unsigned char ch : *ascii)
    if (is_forbidden_domain_byte(ch)) return fail("invalid URL: forbidden character in host");
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---------------------------------------------------------------------------
// The parser

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  special_authority_slashes,
  special_authority_ignore_slashes,
  relative,
  relative_slash,
  authority,
  host,
  port,
  path_start,
  path,
  query,
  fragment,
};

// The URL while it is built: the path as its list of segments.
struct Record {
  std::string scheme, username, password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  std::optional<std::string> query, fragment;
};

Record to_record(const Url& url) {
  Record r{url.scheme, url.username, url.password, url.host, url.port, {}, url.query, url.fragment};
  std::string_view path = url.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    r.path.emplace_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return r;
}

Url to_url(Record r) {
  Url url;
  url.scheme = std::move(r.scheme);
  url.username = std::move(r.username);
  url.password = std::move(r.password);
  url.host = std::move(r.host);
  url.port = r.port;
  url.path.clear();
  for (const auto& segment : r.path) {
    url.path.push_back('/');
    url.path += segment;
  }
  url.query = std::move(r.query);
  url.fragment = std::move(r.fragment);
  return url;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

bool is_supported_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool ieq_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i])) return false;
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || ieq_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ieq_ascii(s, ".%2e") || ieq_ascii(s, "%2e.") || ieq_ascii(s, "%2e%2e");
}

// The basic URL parser, restricted to special schemes. With `override`, the
// parse starts in that state and only replaces the component it names.
Status run_parser(std::u32string_view input, Record& url, const Record* base, std::optional<State> override) {
  State state = override.value_or(State::scheme_start);
  std::u32string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // The path state collects one segment in its own buffer as UTF-8 text
  // already percent-encoded; dot segments are recognised on that text.
  std::string segment;
  std::ptrdiff_t pointer = 0;
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  auto at = [&](std::ptrdiff_t i) -> char32_t { return i >= 0 && i < size ? input[i] : kEof; };

  auto shorten_path = [&] {
    if (!url.path.empty()) url.path.pop_back();
  };

  for (;; ++pointer) {
    char32_t c = at(pointer);
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --pointer;
        }
        break;

      case State::scheme:
        if (c != kEof && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          std::string scheme = to_utf8(buffer);
          if (!is_supported_scheme(scheme)) {
            return fail("invalid URL: unsupported scheme \"" + scheme + "\"", ErrorKind::unsupported_scheme);
          }
          url.scheme = std::move(scheme);
          buffer.clear();
          if (base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else {
            state = State::special_authority_slashes;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          pointer = -1;
        }
        break;

      case State::no_scheme:
        if (!base) return fail("invalid URL: not an absolute URL");
        state = State::relative;
        --pointer;
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(pointer + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::relative;
          --pointer;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(pointer + 1) == '/')
          ++pointer;
        else
          --pointer;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer;
        }
        break;

      case State::relative:
        url.scheme = base->scheme;
        if (c == '/' || c == '\\') {
          state = State::relative_slash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path();
            state = State::path;
            --pointer;
          }
        }
        break;

      case State::relative_slash:
        if (c == '/' || c == '\\') {
          state = State::special_authority_ignore_slashes;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --pointer;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t cp : buffer) {
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_append(password_token_seen ? url.password : url.username, cp, in_userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (at_sign_seen && buffer.empty()) return fail("invalid URL: missing host");
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("invalid URL: missing host");
          auto host = parse_host(buffer);
          if (!host) return fail(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          --pointer;
          if (buffer.empty()) return fail("invalid URL: missing host");
          auto host = parse_host(buffer);
          if (!host) return fail(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              if (port > 65535) return fail("invalid URL: port out of range");
            }
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --pointer;
        } else {
          return fail("invalid URL: invalid port");
        }
        break;

      case State::path_start:
        state = State::path;
        if (c != '/' && c != '\\') --pointer;
        break;

      case State::path:
        if (c == kEof || c == '/' || c == '\\' || (!override && (c == '?' || c == '#'))) {
          bool separator = c == '/' || c == '\\';
          if (is_double_dot(segment)) {
            shorten_path();
            if (!separator) url.path.emplace_back();
          } else if (is_single_dot(segment)) {
            if (!separator) url.path.emplace_back();
          } else {
            url.path.push_back(segment);
          }
          segment.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          // Dot segments are recognised on the encoded text, which keeps
          // ".", "%" and letters as they are, so "%2e" and "%2E" count too.
          encode_append(segment, c, in_path_set);
        }
        break;

      case State::query:
        if ((!override && c == '#') || c == kEof) {
          std::string& query = *url.query;
          for (char32_t q : buffer) encode_append(query, q, in_special_query_set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::fragment:
        if (c != kEof) encode_append(*url.fragment, c, in_fragment_set);
        break;
    }
    if (pointer >= size) break;
  }
  return {};
}

std::u32string preprocess(std::string_view input, bool trim) {
  std::u32string in = to_code_points(input);
  if (trim) {
    std::size_t begin = 0, end = in.size();
    while (begin < end && in[begin] <= 0x20) ++begin;
    while (end > begin && in[end - 1] <= 0x20) --end;
    in = in.substr(begin, end - begin);
  }
  std::erase_if(in, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });
  return in;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public interface

Result<Url> parse_url(std::string_view input, const Url* base) {
  Record url;
  std::optional<Record> base_record;
  if (base) base_record = to_record(*base);
  auto status = run_parser(preprocess(input, true), url, base_record ? &*base_record : nullptr, std::nullopt);
  if (!status) return fail(status.error());
  return to_url(std::move(url));
}

std::string Url::serialize(bool exclude_fragment) const {
  std::string out = scheme;
  out.push_back(':');
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += *host;
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
  }
  out += path;
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (!exclude_fragment && fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  std::string out = scheme + "://" + host.value_or("");
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::uint16_t Url::port_or_default() const {
  if (port) return *port;
  return default_port(scheme).value_or(0);
}

std::string Url::hostname_unbracketed() const {
  std::string h = host.value_or("");
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

void Url::set_pathname(std::string_view text) {
  Record record = to_record(*this);
  record.path.clear();
  // With the path-start override the parser cannot fail.
  (void)run_parser(preprocess(text, false), record, nullptr, State::path_start);
  path = to_url(std::move(record)).path;
}

void Url::set_search(std::string_view text) {
  if (text.empty()) {
    query.reset();
    return;
  }
  if (text.front() == '?') text.remove_prefix(1);
  Record record = to_record(*this);
  record.query = "";
  (void)run_parser(preprocess(text, false), record, nullptr, State::query);
  query = std::move(record.query);
}

std::string percent_encode(std::string_view text, PercentEncodeSet set, bool space_as_plus) {
  EncodeSet predicate = set_predicate(set);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) encode_append(out, next_scalar(text, pos), predicate, space_as_plus);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(static_cast<unsigned char>(text[i + 1])) >= 0 &&
        hex_value(static_cast<unsigned char>(text[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(text[i + 2]))));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string form_urlencode(std::string_view text) {
  return percent_encode(text, PercentEncodeSet::form_urlencoded, true);
}

std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(name);
    out.push_back('=');
    out += form_urlencode(value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    std::string_view sequence = text.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (!sequence.empty()) {
      std::size_t eq = sequence.find('=');
      std::string name(sequence.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1));
      std::replace(name.begin(), name.end(), '+', ' ');
      std::replace(value.begin(), value.end(), '+', ' ');
      pairs.emplace_back(lossy_utf8(percent_decode(name)), lossy_utf8(percent_decode(value)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

}  // namespace norvelta::base
