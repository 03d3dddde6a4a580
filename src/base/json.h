#pragma once
// The strict JSON layer: one reader for every record that comes from
// outside the process (cloud answers, package documents, update policies,
// our own state files), and one writer for the records we send or store.
//
// Reading keeps what a map-based parser throws away: members of an object
// stay in document order with their duplicates, and numbers keep their kind
// (unsigned integer, negative integer, or a number with a fraction or an
// exponent) and their exact text. Documents with trailing text, invalid
// UTF-8, a lone surrogate escape or a byte order mark are refused.
//
// Declaring a record (next to the struct, in the struct's namespace, so
// that the reader and writer find it by argument-dependent lookup; a header
// that only declares records includes the lighter base/json_fields.h):
//
//   struct UserProfile {
//     std::string user_id;
//     std::string email;
//     std::optional<std::string> display_name;
//   };
//   constexpr auto json_fields(base::json::Tag<UserProfile>) {
//     using base::json::field;
//     return base::json::fields(field("userId", &UserProfile::user_id),
//                               field("email", &UserProfile::email),
//                               field("displayName", &UserProfile::display_name));
//   }
//
//   Result<UserProfile> profile = base::json::read<UserProfile>(body_bytes);
//   std::string text = base::json::write(profile.value());
//     // {"userId":"u1","email":"a@b.c","displayName":null}
//
// Reading rules of a record: the value must be an object; a listed key that
// occurs twice is an error; keys that are not listed are skipped (even when
// repeated); a listed key that is missing is an error unless the member is
// a std::optional or the field is declared with optional_field; null is
// accepted only by std::optional members (absent and null both give
// nullopt). `base::json::strict_fields(...)` declares a record whose
// unlisted keys are errors too (our own state files and signed documents).
// A strict record may also be written as a JSON array that holds exactly its
// values, without names, in declared order (its "array form"); the writer
// never produces that form.
//
// Member types: std::string, bool, unsigned and signed integer types (an
// unsigned type only from an unsigned integer in range: `-1`, `1.0`, `1e2`
// and 2^64 are refused for std::uint64_t), double, std::optional<T>,
// std::vector<T>, std::map<std::string, T> (an object; a key given twice is
// an error; written in key order), LaterWinsMap<T> (the same, except that a
// key given twice is accepted and its later member wins), other declared
// records, enumerations that declare their names (below), and other types
// through the hooks
//   Status json_read(base::json::Value, T&)  and
//   void json_write(base::json::Writer&, const T&)
// found by argument-dependent lookup.
//
// An enumeration is read from and written as one of its names:
//
//   constexpr auto json_enum(base::json::Tag<InstallTarget>) {
//     return base::json::enum_names(kInstallTargets, install_target_name);
//   }
//
// `strict_enum_names` declares an enumeration of our state files and signed
// documents, which also reads the object form: an object with exactly one
// member, named after the value, whose value is null ({"stable":null}).
// An enumeration member of a strict record reads that form too, so that an
// enumeration shared with the cloud's records (declared with enum_names)
// keeps one declaration.
//
// Writing is compact, keys in declared order, absent optionals as null,
// strings escaped as JSON requires (invalid UTF-8 is written as U+FFFD so
// that the output is always valid JSON).
#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/enum_names.h"
#include "base/json_fields.h"
#include "base/result.h"

namespace norvelta::base::json {

// ---------------------------------------------------------------------------
// Documents and values

enum class Kind : std::uint8_t {
  null,
  boolean,
  unsigned_integer,  // no sign, no fraction, no exponent, at most 2^64 - 1
  negative_integer,  // a '-' sign, no fraction, no exponent, at least -2^63 (also "-0")
  real,              // a fraction or an exponent, or an integer outside those ranges
  string,
  array,
  object,
};

// "null", "boolean", "number", "string", "array" or "object".
std::string_view kind_name(Kind kind);

namespace detail {
struct Node {
  Kind kind = Kind::null;
  bool flag = false;       // the boolean's value
  std::uint32_t skip = 1;  // nodes in this subtree, itself included
  std::uint32_t count = 0; // members of an object, elements of an array
  std::uint32_t size = 0;  // bytes of a string or of a number's text
  const char* text = nullptr;  // a string's bytes, or a number's text
  union {
    std::uint64_t u;
    std::int64_t i;
    double d;
  } number{0};
};
}  // namespace detail

// A view of one value inside a Document; valid while the Document lives.
// Cheap to copy.
class Value {
 public:
  Value() = default;
  explicit Value(const detail::Node* node) : node_(node) {}

  Kind kind() const { return node_->kind; }
  bool is_null() const { return kind() == Kind::null; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_object() const { return kind() == Kind::object; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_number() const {
    return kind() == Kind::unsigned_integer || kind() == Kind::negative_integer || kind() == Kind::real;
  }

  // Each accessor expects the matching kind (checked with assertions only).
  bool boolean() const { return node_->flag; }
  std::string_view string() const { return {node_->text, node_->size}; }
  std::uint64_t unsigned_integer() const { return node_->number.u; }
  std::int64_t negative_integer() const { return node_->number.i; }
  // Any number as the nearest double.
  double number() const;
  // A number's text exactly as it stands in the document.
  std::string_view number_text() const { return {node_->text, node_->size}; }

  // Number of members (object) or elements (array).
  std::size_t size() const { return node_->count; }

  class Elements;
  class Members;
  Elements elements() const;
  Members members() const;
  // The first / last member named `key`, or nullopt. (A map-based parser
  // keeps the last of repeated keys; find_last reads the same.)
  std::optional<Value> find(std::string_view key) const;
  std::optional<Value> find_last(std::string_view key) const;

  const detail::Node* node() const { return node_; }

 private:
  const detail::Node* node_ = nullptr;
};

class Value::Elements {
 public:
  class iterator {
   public:
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(const detail::Node* at) : at_(at) {}
    Value operator*() const { return Value(at_); }
    iterator& operator++() {
      at_ += at_->skip;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    const detail::Node* at_ = nullptr;
  };
  Elements(const detail::Node* first, const detail::Node* last) : first_(first), last_(last) {}
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(last_); }

 private:
  const detail::Node* first_;
  const detail::Node* last_;
};

class Value::Members {
 public:
  class iterator {
   public:
    using value_type = std::pair<std::string_view, Value>;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(const detail::Node* at) : at_(at) {}
    // The member's key (unescaped) and value.
    std::pair<std::string_view, Value> operator*() const {
      return {std::string_view(at_->text, at_->size), Value(at_ + 1)};
    }
    // Members are stored as the key's node followed by the value's subtree.
    iterator& operator++() {
      at_ += 1 + at_[1].skip;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    const detail::Node* at_ = nullptr;
  };
  Members(const detail::Node* first, const detail::Node* last) : first_(first), last_(last) {}
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(last_); }

 private:
  const detail::Node* first_;
  const detail::Node* last_;
};

class Document;

namespace detail {
// The two parsers behind parse(): simdjson's DOM (the default; documents
// with integers beyond 64 bits fall back to the exact parser) and
// nlohmann's SAX interface. Selectable for the benchmark that chose them.
enum class Parser { simdjson, nlohmann_sax };
[[nodiscard]] Result<Document> parse_with(std::string_view bytes, Parser parser);
}  // namespace detail

// A parsed document: owns every node and string that its Values point to.
// Movable; a moved-from Document must not be read.
class Document {
 public:
  Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Value root() const;

  struct Storage;  // internal
  explicit Document(std::unique_ptr<Storage> storage);

 private:
  std::unique_ptr<Storage> storage_;
};

// Parses one JSON text (RFC 8259): white space around the value only, no
// byte order mark, valid UTF-8, no lone surrogate escape, nesting at most
// 1024 deep. The error is a short description of the first fault (callers
// map it to their own user-facing text).
[[nodiscard]] Result<Document> parse(std::string_view bytes);

class Writer;

namespace detail {

template <class T>
concept CustomRead = requires(Value v, T& out) {
  { json_read(v, out) } -> std::same_as<Status>;
};
template <class T>
concept CustomWrite = requires(Writer& w, const T& value) { json_write(w, value); };

std::string type_error(Value value, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key);
std::string duplicate_key(std::string_view key);
std::string integer_range_error(Value value, std::string_view expected);

template <std::unsigned_integral T>
Status read_unsigned(Value value, T& out) {
  if (value.kind() != Kind::unsigned_integer) return fail(type_error(value, "an unsigned integer"));
  if (value.unsigned_integer() > std::numeric_limits<T>::max())
    return fail(integer_range_error(value, "an unsigned integer"));
  out = static_cast<T>(value.unsigned_integer());
  return {};
}

template <std::signed_integral T>
Status read_signed(Value value, T& out) {
  if (value.kind() == Kind::unsigned_integer) {
    if (value.unsigned_integer() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return fail(integer_range_error(value, "an integer"));
    }
    out = static_cast<T>(value.unsigned_integer());
    return {};
  }
  if (value.kind() == Kind::negative_integer) {
    if (value.negative_integer() < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
      return fail(integer_range_error(value, "an integer"));
    }
    out = static_cast<T>(value.negative_integer());
    return {};
  }
  return fail(type_error(value, "an integer"));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Reading

template <class T>
[[nodiscard]] Status read_into(Value value, T& out);

// Reads one declared record (or any supported type) from a value.
template <class T>
[[nodiscard]] Result<T> read(Value value) {
  T out{};
  if (auto status = read_into(value, out); !status) return fail(std::move(status).error());
  return out;
}

// Parses `bytes` as one document and reads it as T.
template <class T>
[[nodiscard]] Result<T> read(std::string_view bytes) {
  auto document = parse(bytes);
  if (!document) return fail(std::move(document).error());
  return read<T>(document->root());
}

namespace detail {

// read_enum, with the object form accepted when `object_form` is set.
template <Enumeration E>
Result<E> read_enum_forms(Value value, bool object_form) {
  auto names = json_enum(Tag<E>{});
  if (object_form && value.is_object()) {
    if (value.size() != 1) return fail(std::string("an enumeration object must have exactly one member"));
    auto [name, member] = *value.members().begin();
    if (!member.is_null()) return fail(detail::type_error(member, "null"));
    return parse_enum_name(name, names.values, names.name_of);
  }
  if (!value.is_string()) {
    return fail(std::string("invalid type: ") + std::string(kind_name(value.kind())) + ", expected variant identifier");
  }
  return parse_enum_name(value.string(), names.values, names.name_of);
}

}  // namespace detail

// Reads an enumeration value from a string naming it exactly (or, for a
// strict enumeration, from an object whose one member names it and is null).
template <detail::Enumeration E>
[[nodiscard]] Result<E> read_enum(Value value) {
  return detail::read_enum_forms<E>(value, json_enum(Tag<E>{}).object_form);
}

namespace detail {

std::string array_form_length(std::size_t expected, std::size_t found);

// One member of a record; in a strict record, an enumeration also reads
// its object form.
template <bool Strict, class T>
Status read_member(Value value, T& out) {
  if constexpr (Strict && Enumeration<T> && !CustomRead<T>) {
    auto read = read_enum_forms<T>(value, true);
    if (!read) return fail(std::move(read).error());
    out = *read;
    return {};
  } else {
    return read_into(value, out);
  }
}

template <class Record, class List>
Status read_record(Value value, Record& out, const List& declared) {
  constexpr std::size_t n = std::tuple_size_v<decltype(declared.list)>;
  if (List::strict && value.is_array()) {
    // The array form: exactly the record's values, in declared order.
    if (value.size() != n) return fail(array_form_length(n, value.size()));
    auto element = value.elements().begin();
    Status status;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((status = read_member<List::strict>(*element++, out.*(std::get<I>(declared.list).member)), !status) ||
             ...);
    }(std::make_index_sequence<n>{});
    return status;
  }
  if (!value.is_object()) return fail(type_error(value, "an object"));
  std::array<bool, n> seen{};
  for (auto [key, member] : value.members()) {
    bool listed = false;
    Status status;
    // Find the field by key; read it, or report a second occurrence.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(declared.list).key == key
                  ? (listed = true,
                     status = seen[I] ? Status(fail(duplicate_field(key)))
                                      : (seen[I] = true,
                                         read_member<List::strict>(member, out.*(std::get<I>(declared.list).member))),
                     true)
                  : false) ||
             ...);
    }(std::make_index_sequence<n>{});
    if (!status) return status;
    if (!listed && List::strict) return fail(unknown_field(key));
  }
  Status missing;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((!seen[I] && !std::get<I>(declared.list).optional &&
                    !is_optional<std::remove_cvref_t<decltype(out.*(std::get<I>(declared.list).member))>>::value
                ? (missing = fail(missing_field(std::get<I>(declared.list).key)), true)
                : false) ||
           ...);
  }(std::make_index_sequence<n>{});
  return missing;
}

}  // namespace detail

template <class T>
Status read_into(Value value, T& out) {
  if constexpr (detail::CustomRead<T>) {
    return json_read(value, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return fail(detail::type_error(value, "a string"));
    out.assign(value.string());
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (value.kind() != Kind::boolean) return fail(detail::type_error(value, "a boolean"));
    out = value.boolean();
    return {};
  } else if constexpr (std::unsigned_integral<T>) {
    return detail::read_unsigned(value, out);
  } else if constexpr (std::signed_integral<T>) {
    return detail::read_signed(value, out);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value.is_number()) return fail(detail::type_error(value, "a number"));
    // Beyond the range of a double (1e400): no value a double can hold.
    if (!std::isfinite(value.number())) return fail(detail::integer_range_error(value, "a number"));
    out = value.number();
    return {};
  } else if constexpr (detail::is_optional<T>::value) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto status = read_into(value, inner); !status) return status;
    out = std::move(inner);
    return {};
  } else if constexpr (detail::is_vector<T>::value) {
    if (!value.is_array()) return fail(detail::type_error(value, "an array"));
    out.clear();
    out.reserve(value.size());
    for (Value element : value.elements()) {
      out.emplace_back();
      if (auto status = read_into(element, out.back()); !status) return status;
    }
    return {};
  } else if constexpr (detail::is_later_wins_map<T>::value) {
    if (!value.is_object()) return fail(detail::type_error(value, "an object"));
    out.clear();
    for (auto [key, member] : value.members()) {
      typename T::mapped_type entry{};
      if (auto status = read_into(member, entry); !status) return status;
      // A repeated name replaces the earlier member's value.
      out.insert_or_assign(std::string(key), std::move(entry));
    }
    return {};
  } else if constexpr (detail::is_map<T>::value) {
    if (!value.is_object()) return fail(detail::type_error(value, "an object"));
    out.clear();
    for (auto [key, member] : value.members()) {
      auto [at, inserted] = out.try_emplace(std::string(key));
      if (!inserted) return fail(detail::duplicate_key(key));
      if (auto status = read_into(member, at->second); !status) return status;
    }
    return {};
  } else if constexpr (detail::Enumeration<T>) {
    auto read = read_enum<T>(value);
    if (!read) return fail(std::move(read).error());
    out = *read;
    return {};
  } else if constexpr (detail::Record<T>) {
    return detail::read_record(value, out, json_fields(Tag<T>{}));
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type: declare json_fields, json_enum or json_read");
  }
}

// ---------------------------------------------------------------------------
// Writing

// Appends compact JSON to a string.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void null() { out_ += "null"; }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void string(std::string_view text);
  template <std::integral T>
  void integer(T value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out_.append(buffer, end);
  }
  // Finite numbers in the shortest form that reads back exactly; NaN and
  // infinities, which JSON cannot hold, as null.
  void number(double value);
  // Object and array punctuation; `key` and `element` write the separator.
  void begin_object() {
    out_ += '{';
    first_ = true;
  }
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    string(name);
    out_ += ':';
  }
  void end_object() {
    out_ += '}';
    first_ = false;
  }
  void begin_array() {
    out_ += '[';
    first_ = true;
  }
  void element() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  void end_array() {
    out_ += ']';
    first_ = false;
  }
  // Inserts JSON text that is already valid and compact.
  void raw(std::string_view json) { out_ += json; }

  std::string& output() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class T>
void write_value(Writer& writer, const T& value);

namespace detail {

template <class Record, class List>
void write_record(Writer& writer, const Record& value, const List& declared) {
  writer.begin_object();
  std::apply([&](const auto&... field) { ((writer.key(field.key), write_value(writer, value.*(field.member))), ...); },
             declared.list);
  writer.end_object();
}

}  // namespace detail

template <class T>
void write_value(Writer& writer, const T& value) {
  if constexpr (detail::CustomWrite<T>) {
    json_write(writer, value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    writer.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    writer.boolean(value);
  } else if constexpr (std::integral<T>) {
    writer.integer(value);
  } else if constexpr (std::is_same_v<T, double>) {
    writer.number(value);
  } else if constexpr (detail::is_optional<T>::value) {
    if (value) {
      write_value(writer, *value);
    } else {
      writer.null();
    }
  } else if constexpr (detail::is_vector<T>::value) {
    writer.begin_array();
    for (const auto& element : value) {
      writer.element();
      write_value(writer, element);
    }
    writer.end_array();
  } else if constexpr (detail::is_map<T>::value || detail::is_later_wins_map<T>::value) {
    writer.begin_object();
    for (const auto& [key, member] : value) {
      writer.key(key);
      write_value(writer, member);
    }
    writer.end_object();
  } else if constexpr (detail::Enumeration<T>) {
    writer.string(json_enum(Tag<T>{}).name_of(value));
  } else if constexpr (detail::Record<T>) {
    detail::write_record(writer, value, json_fields(Tag<T>{}));
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer for this type: declare json_fields, json_enum or json_write");
  }
}

// The compact JSON text of a declared record (or any supported value).
template <class T>
std::string write(const T& value) {
  std::string out;
  Writer writer(out);
  write_value(writer, value);
  return out;
}

// The same as an ordered nlohmann value, for command results that embed a
// record in a larger answer. Reads back what write() produced, so both
// forms always agree.
template <class T>
nlohmann::ordered_json to_ordered_json(const T& value) {
  return nlohmann::ordered_json::parse(write(value));
}

}  // namespace norvelta::base::json
