#include "base/json.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>

#include <simdjson.h>

#include "base/text.h"

namespace norvelta::base::json {

namespace {

// Stable storage for short texts (number texts, the keys and strings of the
// fallback parser): blocks that never move once written.
class Arena {
 public:
  const char* add(std::string_view text) {
    if (text.size() > kBlock / 4) {
      big_.emplace_back(text);
      return big_.back().data();
    }
    if (blocks_.empty() || used_ + text.size() > kBlock) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return at;
  }
  const char* keep(std::string&& text) {
    big_.push_back(std::move(text));
    return big_.back().data();
  }

 private:
  static constexpr std::size_t kBlock = 4096;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::deque<std::string> big_;  // deque: elements never move
  std::size_t used_ = 0;
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The kind of a number from its text: the sign and the presence of a
// fraction or exponent decide, not the value ("-0" is a negative integer).
Kind integer_kind(std::string_view text) {
  return text.front() == '-' ? Kind::negative_integer : Kind::unsigned_integer;
}
bool has_fraction_or_exponent(std::string_view text) { return text.find_first_of(".eE") != std::string_view::npos; }

}  // namespace

struct Document::Storage {
  std::vector<detail::Node> nodes;
  Arena arena;
  // The fast parser's string buffer holds every string of the document.
  std::unique_ptr<simdjson::dom::parser> parser;
};

Document::Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Value Document::root() const { return Value(storage_->nodes.data()); }

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::unsigned_integer:
    case Kind::negative_integer:
    case Kind::real: return "number";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
  }
  return "null";
}

double Value::number() const {
  switch (kind()) {
    case Kind::unsigned_integer: return static_cast<double>(node_->number.u);
    case Kind::negative_integer: return static_cast<double>(node_->number.i);
    default: return node_->number.d;
  }
}

Value::Elements Value::elements() const {
  const detail::Node* first = node_ + 1;
  return Elements(first, node_ + node_->skip);
}

Value::Members Value::members() const {
  const detail::Node* first = node_ + 1;
  return Members(first, node_ + node_->skip);
}

std::optional<Value> Value::find(std::string_view key) const {
  for (auto [name, value] : members()) {
    if (name == key) return value;
  }
  return std::nullopt;
}

std::optional<Value> Value::find_last(std::string_view key) const {
  std::optional<Value> found;
  for (auto [name, value] : members()) {
    if (name == key) found = value;
  }
  return found;
}

namespace {

// ---------------------------------------------------------------------------
// The fast path: simdjson's DOM, copied into our nodes.

class SimdBuilder {
 public:
  SimdBuilder(Document::Storage& storage, std::string_view input, const std::uint32_t* structurals,
              std::uint32_t structural_count)
      : storage_(storage), input_(input), structurals_(structurals), structural_count_(structural_count) {}

  void walk(simdjson::dom::element element) {
    using simdjson::dom::element_type;
    std::size_t index = storage_.nodes.size();
    storage_.nodes.emplace_back();
    switch (element.type()) {
      case element_type::NULL_VALUE: break;
      case element_type::BOOL: {
        auto& node = storage_.nodes[index];
        node.kind = Kind::boolean;
        node.flag = element.get_bool().value_unsafe();
        break;
      }
      case element_type::STRING: set_string(index, element.get_string().value_unsafe()); break;
      case element_type::INT64:
      case element_type::UINT64:
      case element_type::DOUBLE: set_number(index, element); break;
      case element_type::ARRAY: {
        std::uint32_t count = 0;
        simdjson::dom::array array = element.get_array().value_unsafe();
        for (simdjson::dom::element child : array) {
          walk(child);
          ++count;
        }
        storage_.nodes[index].kind = Kind::array;
        storage_.nodes[index].count = count;
        break;
      }
      case element_type::OBJECT: {
        std::uint32_t count = 0;
        simdjson::dom::object object = element.get_object().value_unsafe();
        for (simdjson::dom::key_value_pair member : object) {
          std::size_t key = storage_.nodes.size();
          storage_.nodes.emplace_back();
          set_string(key, member.key);
          walk(member.value);
          ++count;
        }
        storage_.nodes[index].kind = Kind::object;
        storage_.nodes[index].count = count;
        break;
      }
    }
    storage_.nodes[index].skip = static_cast<std::uint32_t>(storage_.nodes.size() - index);
  }

 private:
  void set_string(std::size_t index, std::string_view text) {
    auto& node = storage_.nodes[index];
    node.kind = Kind::string;
    node.text = text.data();
    node.size = static_cast<std::uint32_t>(text.size());
  }

  // The DOM keeps a number's value but not its text. Numbers are the only
  // structural tokens that begin with '-' or a digit, and the walk visits
  // values in document order, so the next such token is this number.
  std::string_view next_number_text() {
    while (next_structural_ < structural_count_) {
      std::uint32_t at = structurals_[next_structural_++];
      char c = input_[at];
      if (c == '-' || (c >= '0' && c <= '9')) {
        std::size_t end = at + 1;
        while (end < input_.size() && is_number_char(input_[end])) ++end;
        return input_.substr(at, end - at);
      }
    }
    return {};
  }

  void set_number(std::size_t index, simdjson::dom::element element) {
    std::string_view text = next_number_text();
    auto& node = storage_.nodes[index];
    node.text = storage_.arena.add(text);
    node.size = static_cast<std::uint32_t>(text.size());
    if (text.empty() || has_fraction_or_exponent(text)) {
      node.kind = Kind::real;
      node.number.d = element.get_double().value_unsafe();
    } else if (integer_kind(text) == Kind::negative_integer) {
      node.kind = Kind::negative_integer;
      node.number.i = element.get_int64().value_unsafe();
    } else {
      node.kind = Kind::unsigned_integer;
      node.number.u = element.type() == simdjson::dom::element_type::UINT64
                          ? element.get_uint64().value_unsafe()
                          : static_cast<std::uint64_t>(element.get_int64().value_unsafe());
    }
  }

  Document::Storage& storage_;
  std::string_view input_;
  const std::uint32_t* structurals_;
  std::uint32_t structural_count_;
  std::uint32_t next_structural_ = 0;
};

// simdjson reads up to SIMDJSON_PADDING bytes past the end of its input.
// Reading within the page of the last byte can never fault, so only a text
// that ends near a page boundary is copied; one that ends exactly on a
// boundary has no byte of the next page to spare. (Address checkers report
// those reads, so instrumented builds always copy.)
#if defined(__SANITIZE_ADDRESS__)
#define NORVELTA_JSON_ALWAYS_COPY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORVELTA_JSON_ALWAYS_COPY 1
#endif
#endif
bool needs_padding_copy(std::string_view bytes) {
#if defined(NORVELTA_JSON_ALWAYS_COPY)
  (void)bytes;
  return true;
#else
  auto end = reinterpret_cast<std::uintptr_t>(bytes.data() + bytes.size());
  constexpr std::uintptr_t kPage = 4096;
  std::uintptr_t offset = end % kPage;
  return bytes.empty() || offset == 0 || offset + simdjson::SIMDJSON_PADDING > kPage;
#endif
}

enum class SimdOutcome { parsed, failed, needs_exact_parser };

SimdOutcome parse_simd(std::string_view bytes, Document::Storage& storage, std::string& error) {
  storage.parser = std::make_unique<simdjson::dom::parser>();
  auto parsed = storage.parser->parse(bytes.data(), bytes.size(), needs_padding_copy(bytes));
  if (parsed.error()) {
    // simdjson refuses integers beyond 64 bits, numbers beyond the finite
    // range of a double and documents nested deeper than its own limit.
    // JSON allows all three, so those documents go to the exact parser: a
    // member that no record lists is skipped whatever it holds, and the
    // record readers judge the members they list.
    if (parsed.error() == simdjson::NUMBER_ERROR || parsed.error() == simdjson::DEPTH_ERROR) {
      return SimdOutcome::needs_exact_parser;
    }
    error = std::string("invalid JSON: ") + simdjson::error_message(parsed.error());
    return SimdOutcome::failed;
  }
  const auto& implementation = *storage.parser->implementation;
  SimdBuilder builder(storage, bytes, implementation.structural_indexes.get(), implementation.n_structural_indexes);
  storage.nodes.reserve(64);
  builder.walk(parsed.value_unsafe());
  return SimdOutcome::parsed;
}

// ---------------------------------------------------------------------------
// The exact path: nlohmann's SAX interface.

// A number of the document that lies beyond the range of a double, which
// nlohmann's parser refuses outright: the `ordinal`-th number of the
// document (counting from 0), and its text.
struct HugeNumber {
  std::size_t ordinal = 0;
  std::string_view text;
};

// Whether `token` is a JSON number (RFC 8259 section 6).
bool json_number(std::string_view token) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0')
    ++i;
  else if (!digits())
    return false;
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// Whether a JSON number is too large in magnitude for a double (rather than
// too small, which reads as zero or a subnormal).
bool beyond_double(std::string_view token) {
  double value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range either way: the decimal exponent of the leading digit
  // tells overflow (far above 0) from underflow (far below).
  std::string_view digits = token.starts_with('-') ? token.substr(1) : token;
  std::size_t e = digits.find_first_of("eE");
  std::string_view mantissa = digits.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view written = digits.substr(e + 1);
    if (written.starts_with('+')) written.remove_prefix(1);
    // An exponent too long to hold is far beyond either end.
    if (std::from_chars(written.data(), written.data() + written.size(), exponent).ec != std::errc()) {
      return !written.starts_with('-');
    }
  }
  std::size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::size_t first = whole.find_first_not_of('0');
  long long lead = 0;
  if (first != std::string_view::npos) {
    lead = static_cast<long long>(whole.size() - first);
  } else if (dot != std::string_view::npos) {
    std::string_view fraction = mantissa.substr(dot + 1);
    lead = -static_cast<long long>(std::min(fraction.find_first_not_of('0'), fraction.size()));
  }
  // (Compared without the sum, which a written exponent near the limit of
  // its type would overflow.)
  return exponent > -lead;
}

// The document with every number beyond the range of a double written as
// "0.0", and those numbers in document order. Strings are stepped over
// with their escapes, so only numbers outside them count; in a valid
// document these are exactly the numbers the parser reports, in order.
std::string without_huge_numbers(std::string_view bytes, std::vector<HugeNumber>& huge) {
  std::string out;
  std::size_t copied = 0, ordinal = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t end = i;
    while (end < bytes.size() && is_number_char(bytes[end])) ++end;
    std::string_view token = bytes.substr(i, end - i);
    if (json_number(token)) {
      if (beyond_double(token)) {
        out.append(bytes.substr(copied, i - copied));
        out += "0.0";
        copied = end;
        huge.push_back({ordinal, token});
      }
      ++ordinal;
    }
    i = end - 1;
  }
  out.append(bytes.substr(copied));
  return out;
}

class SaxBuilder {
 public:
  using json = nlohmann::json;
  SaxBuilder(Document::Storage& storage, const std::vector<HugeNumber>& huge) : storage_(storage), huge_(huge) {}

  bool null() { return add(Kind::null); }
  bool boolean(bool value) {
    if (!add(Kind::boolean)) return false;
    storage_.nodes.back().flag = value;
    return true;
  }
  bool number_integer(json::number_integer_t value) {
    ++numbers_;
    // Called for integers written with a '-' sign only; "-0" reads as 0.
    char buffer[24] = "-0";
    std::size_t size =
        value == 0 ? 2 : static_cast<std::size_t>(std::to_chars(buffer, buffer + 24, value).ptr - buffer);
    if (!add_number(Kind::negative_integer, std::string_view(buffer, size))) return false;
    storage_.nodes.back().number.i = value;
    return true;
  }
  bool number_unsigned(json::number_unsigned_t value) {
    ++numbers_;
    char buffer[24];
    std::size_t size = static_cast<std::size_t>(std::to_chars(buffer, buffer + 24, value).ptr - buffer);
    if (!add_number(Kind::unsigned_integer, std::string_view(buffer, size))) return false;
    storage_.nodes.back().number.u = value;
    return true;
  }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    const std::size_t ordinal = numbers_++;
    if (next_huge_ < huge_.size() && huge_[next_huge_].ordinal == ordinal) {
      // A number beyond the range of a double keeps its text and reads as
      // an infinity; only a reader that asks for a double refuses it.
      std::string_view original = huge_[next_huge_++].text;
      if (!add_number(Kind::real, original)) return false;
      storage_.nodes.back().number.d = original.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                                                 : std::numeric_limits<double>::infinity();
      return true;
    }
    if (!add_number(Kind::real, text)) return false;
    storage_.nodes.back().number.d = value;
    return true;
  }
  bool string(json::string_t& value) {
    if (!add(Kind::string)) return false;
    set_text(storage_.nodes.back(), std::move(value));
    return true;
  }
  bool binary(json::binary_t&) { return error("invalid JSON: binary value"); }
  bool start_object(std::size_t) { return open(Kind::object); }
  bool key(json::string_t& value) {
    // A key is a string node of its own, not a counted value.
    storage_.nodes.emplace_back();
    storage_.nodes.back().kind = Kind::string;
    set_text(storage_.nodes.back(), std::move(value));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = std::string("invalid JSON: ") + e.what();
    return false;
  }

  const std::string& error_text() const { return error_; }

 private:
  bool error(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool add(Kind kind) {
    if (!open_.empty()) ++storage_.nodes[open_.back()].count;
    storage_.nodes.emplace_back();
    storage_.nodes.back().kind = kind;
    return true;
  }
  bool add_number(Kind kind, std::string_view text) {
    if (!add(kind)) return false;
    auto& node = storage_.nodes.back();
    node.text = storage_.arena.add(text);
    node.size = static_cast<std::uint32_t>(text.size());
    return true;
  }
  void set_text(detail::Node& node, std::string&& text) {
    node.size = static_cast<std::uint32_t>(text.size());
    node.text = text.size() > 64 ? storage_.arena.keep(std::move(text)) : storage_.arena.add(text);
  }
  bool open(Kind kind) {
    // No depth limit: the nodes are flat (a subtree is skipped by its node
    // count, never by recursion), so nesting costs memory in proportion to
    // the document and nothing more.
    add(kind);
    open_.push_back(static_cast<std::uint32_t>(storage_.nodes.size() - 1));
    return true;
  }
  bool close() {
    std::uint32_t index = open_.back();
    open_.pop_back();
    storage_.nodes[index].skip = static_cast<std::uint32_t>(storage_.nodes.size() - index);
    return true;
  }

  Document::Storage& storage_;
  const std::vector<HugeNumber>& huge_;
  std::size_t numbers_ = 0;    // numbers reported so far
  std::size_t next_huge_ = 0;  // the next entry of huge_ to meet
  std::vector<std::uint32_t> open_;
  std::string error_;
};

bool parse_sax(std::string_view bytes, Document::Storage& storage, std::string& error) {
  // nlohmann's lexer takes a zero byte for the end of the input and would
  // accept whatever follows it. A raw zero byte is never valid JSON (not
  // white space, and escaped inside strings), so it is refused here.
  if (bytes.find('\0') != std::string_view::npos) {
    error = "invalid JSON: a zero byte";
    return false;
  }
  std::vector<HugeNumber> huge;
  const std::string text = without_huge_numbers(bytes, huge);
  SaxBuilder builder(storage, huge);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true,
                                   false);
  } catch (const std::exception& e) {
    error = std::string("invalid JSON: ") + e.what();
    return false;
  }
  if (!ok) {
    error = builder.error_text().empty() ? "invalid JSON" : builder.error_text();
    return false;
  }
  return true;
}

}  // namespace

namespace detail {

Result<Document> parse_with(std::string_view bytes, Parser parser) {
  // Both parsers would skip a byte order mark; a JSON text has none.
  if (bytes.starts_with("\xEF\xBB\xBF")) return fail("invalid JSON: byte order mark");
  Document document;
  auto storage = std::make_unique<Document::Storage>();
  std::string error;
  bool parsed = false;
  if (parser == Parser::simdjson) {
    auto outcome = parse_simd(bytes, *storage, error);
    if (outcome == SimdOutcome::needs_exact_parser) {
      storage = std::make_unique<Document::Storage>();
      parsed = parse_sax(bytes, *storage, error);
    } else {
      parsed = outcome == SimdOutcome::parsed;
    }
  } else {
    parsed = parse_sax(bytes, *storage, error);
  }
  if (!parsed) return fail(std::move(error));
  return Document(std::move(storage));
}

}  // namespace detail

Document::Document(std::unique_ptr<Storage> storage) : storage_(std::move(storage)) {}

Result<Document> parse(std::string_view bytes) { return detail::parse_with(bytes, detail::Parser::simdjson); }

// ---------------------------------------------------------------------------
// Reader errors

namespace detail {

namespace {
std::string describe(Value value) {
  switch (value.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return value.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer:
    case Kind::negative_integer: return "integer `" + std::string(value.number_text()) + "`";
    case Kind::real: return "floating point `" + std::string(value.number_text()) + "`";
    case Kind::string: return "a string";
    case Kind::array: return "an array";
    case Kind::object: return "an object";
  }
  return "null";
}
}  // namespace

std::string type_error(Value value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}
std::string integer_range_error(Value value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected) + " in range";
}
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string unknown_field(std::string_view key) { return "unknown field `" + std::string(key) + "`"; }
std::string duplicate_key(std::string_view key) { return "duplicate key `" + std::string(key) + "`"; }

std::string array_form_length(std::size_t expected, std::size_t found) {
  return "invalid length " + std::to_string(found) + ", expected an array of " + std::to_string(expected) + " values";
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Writer

namespace {

// 0: copied as is; 1: needs an escape; 2: starts a multi-byte sequence.
constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 0x20; ++c) classes[c] = 1;
  classes['"'] = 1;
  classes['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) classes[c] = 2;
  return classes;
}
constexpr auto kClasses = make_classes();

}  // namespace

void Writer::string(std::string_view text) {
  out_ += '"';
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t size = text.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < size) {
    std::uint8_t cls = kClasses[data[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
    out_.append(text.data() + start, i - start);
    if (cls == 1) {
      char c = text[i];
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          char escape[6] = {'\\', 'u', '0', '0', kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
          out_.append(escape, 6);
        }
      }
      ++i;
    } else {
      // A run of non-ASCII bytes: copied when it is valid UTF-8, else
      // replaced sequence by sequence.
      std::size_t end = i;
      while (end < size && kClasses[data[end]] == 2) ++end;
      std::string_view run = text.substr(i, end - i);
      if (is_valid_utf8(run)) {
        out_ += run;
      } else {
        out_ += lossy_utf8(run);
      }
      i = end;
    }
    start = i;
  }
  out_.append(text.data() + start, size - start);
  out_ += '"';
}

void Writer::number(double value) {
  if (!std::isfinite(value)) {
    null();
    return;
  }
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

}  // namespace norvelta::base::json
