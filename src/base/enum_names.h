#pragma once
// Reading enumerations by their exact names, with one wording for a name
// that is none of them wherever it is refused (the JSON readers of the
// records and the command arguments alike).
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norvelta::base {

// "unknown variant `{value}`, expected one of `a`, `b`, `c`".
std::string unknown_variant_text(std::string_view value, std::span<const std::string_view> names);

// The value among `values` that `name_of` names exactly `text` (case
// matters); for any other text, unknown_variant_text over all the names.
template <class Enum, std::size_t N, class NameOf>
Result<Enum> parse_enum_name(std::string_view text, const std::array<Enum, N>& values, NameOf name_of) {
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) {
    names[i] = name_of(values[i]);
    if (names[i] == text) return values[i];
  }
  return fail(unknown_variant_text(text, names));
}

// A JSON value (nlohmann's json or ordered_json) read with `parse` when it
// is a string; any other JSON type fails with "invalid type: {type},
// expected variant identifier".
template <class Json, class Parse>
auto read_enum_json(const Json& value, Parse parse) -> decltype(parse(std::string_view())) {
  if (!value.is_string()) {
    return fail(std::string("invalid type: ") + value.type_name() + ", expected variant identifier");
  }
  return parse(value.template get_ref<const std::string&>());
}

}  // namespace norvelta::base
