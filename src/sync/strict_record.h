#pragma once
// Readers shared by the sync's own files (the state file and the journals).
// Our files are read strictly: a record is an object with exactly its keys,
// each once, or the array of its values in declared order; an enumeration
// value is its name, or an object with one member named after the value
// whose value is null; numbers are plain unsigned integer literals in range.
// The errors are short descriptions; callers answer with their own text.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "skills/install_target.h"

namespace norvelta::sync::strict {

namespace json = base::json;
using skills::InstallTarget;

// The name of an enumeration value in either of its two forms.
inline Result<std::string_view> enum_name(json::Value value) {
  if (value.is_string()) return value.string();
  if (value.is_object() && value.size() == 1) {
    auto [key, inner] = *value.members().begin();
    if (!inner.is_null()) return fail("enumeration object must hold null");
    return key;
  }
  return fail("enumeration must be a string");
}

inline Result<InstallTarget> read_target(json::Value value) {
  auto name = enum_name(value);
  if (!name) return fail(name.error());
  return skills::parse_install_target(*name);
}

inline Result<std::uint64_t> read_u64(json::Value value, std::uint64_t max) {
  if (value.kind() != json::Kind::unsigned_integer || value.unsigned_integer() > max)
    return fail("expected an unsigned integer in range");
  return value.unsigned_integer();
}

inline Result<std::string> read_string(json::Value value) {
  if (!value.is_string()) return fail("expected a string");
  return std::string(value.string());
}

template <std::size_t N>
Result<std::array<json::Value, N>> record_values(json::Value value, const std::array<std::string_view, N>& keys) {
  std::array<json::Value, N> out{};
  if (value.is_array()) {
    if (value.size() != N) return fail("record array has the wrong length");
    std::size_t i = 0;
    for (json::Value element : value.elements()) out[i++] = element;
    return out;
  }
  if (!value.is_object()) return fail("record must be an object or an array");
  std::array<bool, N> seen{};
  for (auto [key, member] : value.members()) {
    std::size_t i = 0;
    while (i < N && keys[i] != key) ++i;
    if (i == N) return fail("unknown key " + std::string(key));
    if (seen[i]) return fail("repeated key " + std::string(key));
    seen[i] = true;
    out[i] = member;
  }
  for (std::size_t i = 0; i < N; ++i)
    if (!seen[i]) return fail("missing key " + std::string(keys[i]));
  return out;
}

}  // namespace norvelta::sync::strict
