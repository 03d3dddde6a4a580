#pragma once
// The declarations of the JSON layer: a record's field list, an
// enumeration's names (both described in base/json.h, which reads and writes
// them) and a writer of declared records into nlohmann values. Kept apart
// from the reader and writer, and free of nlohmann's header, so that a
// header declaring a record stays light.
//
// nlohmann finds its writers by argument-dependent lookup in the record's
// namespace. A namespace whose declared records are written with nlohmann
// (command results, the payloads of events) says so once beside them:
//
//   using base::json::to_json;
//
// after which `nlohmann::ordered_json(record)` holds the record's declared
// keys in declared order, absent optionals as null and enumerations by
// their names, like base::json::write. Unlike that writer, which replaces
// invalid UTF-8, the text is checked only when the nlohmann value is
// dumped, so a command result that is not valid UTF-8 is still refused
// there.
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace norvelta::base::json {

template <class T>
struct Tag {};

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  bool optional;  // may be absent (the member keeps its default value)
};

// A listed key: required unless the member is a std::optional.
template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member, false};
}

// A listed key that may be absent; the member then keeps its initial value.
// Null is still refused unless the member is a std::optional.
template <class Record, class Member>
constexpr Field<Record, Member> optional_field(std::string_view key, Member Record::*member) {
  return {key, member, true};
}

template <bool Strict, class... Fields>
struct FieldList {
  static constexpr bool strict = Strict;
  std::tuple<Fields...> list;
};

// The fields of a record of the cloud API: unlisted keys are skipped.
template <class... Fields>
constexpr FieldList<false, Fields...> fields(Fields... list) {
  return {std::tuple<Fields...>(list...)};
}

// The fields of a record we wrote ourselves or that is signed: unlisted keys
// are errors too.
template <class... Fields>
constexpr FieldList<true, Fields...> strict_fields(Fields... list) {
  return {std::tuple<Fields...>(list...)};
}

template <class Enum, std::size_t N, class NameOf>
struct EnumNames {
  std::array<Enum, N> values;
  NameOf name_of;
  bool object_form = false;  // {"name":null} reads as the value too
};

// The names of an enumeration: its values in order and the function giving
// each one's JSON string.
template <class Enum, std::size_t N, class NameOf>
constexpr EnumNames<Enum, N, NameOf> enum_names(const std::array<Enum, N>& values, NameOf name_of) {
  return {values, name_of, false};
}

// The same for an enumeration of a strict document: the object form with
// one null member reads as well.
template <class Enum, std::size_t N, class NameOf>
constexpr EnumNames<Enum, N, NameOf> strict_enum_names(const std::array<Enum, N>& values, NameOf name_of) {
  return {values, name_of, true};
}

// A map read from an object whose repeated key is accepted, the later
// member replacing the earlier one (the `artifacts` of an update policy and
// the skills of the sync state are read this way). Ordered by the keys'
// bytes, written like std::map.
template <class T>
struct LaterWinsMap : std::map<std::string, T> {
  using std::map<std::string, T>::map;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T, class C, class A>
struct is_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_later_wins_map : std::false_type {};
template <class T>
struct is_later_wins_map<LaterWinsMap<T>> : std::true_type {};

template <class T>
concept Record = requires { json_fields(Tag<T>{}); };
template <class T>
concept Enumeration = std::is_enum_v<T> && requires { json_enum(Tag<T>{}); };

}  // namespace detail

// A declared record (or a member of one) as a value of BasicJson
// (nlohmann::json or nlohmann::ordered_json): an object of the declared
// keys, absent optionals as null, arrays for vectors, objects for maps,
// enumerations by their names, everything else as nlohmann converts it.
template <class BasicJson, class T>
BasicJson to_nlohmann(const T& value) {
  if constexpr (detail::is_optional<T>::value) {
    if (!value) return BasicJson(nullptr);
    return to_nlohmann<BasicJson>(*value);
  } else if constexpr (detail::is_vector<T>::value) {
    BasicJson out = BasicJson::array();
    for (const auto& element : value) out.push_back(to_nlohmann<BasicJson>(element));
    return out;
  } else if constexpr (detail::is_map<T>::value || detail::is_later_wins_map<T>::value) {
    BasicJson out = BasicJson::object();
    for (const auto& [key, member] : value) out[key] = to_nlohmann<BasicJson>(member);
    return out;
  } else if constexpr (detail::Enumeration<T>) {
    return BasicJson(std::string(json_enum(Tag<T>{}).name_of(value)));
  } else if constexpr (detail::Record<T>) {
    BasicJson out = BasicJson::object();
    std::apply(
        [&](const auto&... field) {
          ((out[std::string(field.key)] = to_nlohmann<BasicJson>(value.*(field.member))), ...);
        },
        json_fields(Tag<T>{}).list);
    return out;
  } else {
    // nlohmann would write an enumeration without names as its number.
    static_assert(!std::is_enum_v<T>, "declare json_enum for this enumeration");
    return BasicJson(value);
  }
}

// nlohmann's writer of every declared record; see the top of this file.
template <class BasicJson, detail::Record T>
void to_json(BasicJson& out, const T& value) {
  out = to_nlohmann<BasicJson>(value);
}

}  // namespace norvelta::base::json
