#pragma once
// What every command body shares: its arguments decoded from a declared
// record, the home folder, the skill index.
//
// A command declares the record of its arguments once, with the JSON
// layer's field declarations, in the order the keys are checked:
//
//   struct CreateArgs {
//     skills::InstallTarget target{};
//     std::string name;
//   };
//   constexpr auto json_fields(base::json::Tag<CreateArgs>) {
//     using base::json::field;
//     return base::json::fields(field("target", &CreateArgs::target), field("name", &CreateArgs::name));
//   }
//
//   NV_TRY(args, decode_args<CreateArgs>(c.args));
//
// Each member is read by its type with the bridge's decoding rules and
// errors (ArgReader): a std::string, bool, std::uint64_t or list of strings
// is required; a std::optional may be missing or null; an enumeration with
// declared names is one of them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "app/router.h"
#include "base/enum_names.h"
#include "base/json.h"
#include "base/result.h"

namespace norvelta::skills {
class SkillIndexState;
}

namespace norvelta::app {

// The home folder of the commands that touch skill folders: the
// application's (HOME when set and not empty, else the user database);
// "unknown path" when there is none.
[[nodiscard]] Result<std::filesystem::path> resolve_home(const AppServices& app);

// A copy of the managed skill index (it shares its snapshot with the
// managed one), or the bridge's state error.
[[nodiscard]] Result<skills::SkillIndexState> index_of(const CommandContext& c);

// The argument `key` read as T.
template <class T>
[[nodiscard]] Result<T> read_arg(const ArgReader& args, std::string_view key) {
  if constexpr (std::is_same_v<T, bool>) {
    return args.boolean(key);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return args.text(key);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return args.optional_text(key);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return args.text_list(key);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return args.unsigned_integer(key);
  } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
    return args.optional_unsigned(key);
  } else if constexpr (base::json::detail::Enumeration<T>) {
    NV_TRY(raw, args.required(key));
    auto names = json_enum(base::json::Tag<T>{});
    auto value = base::read_enum_json(*raw, [&](std::string_view text) {
      return base::parse_enum_name(text, names.values, names.name_of);
    });
    if (!value) return fail(args.error(key, value.error()));
    return *value;
  } else {
    static_assert(sizeof(T) == 0, "no argument reader for this type");
  }
}

// Reads the declared record of a command's arguments, key by key in
// declared order; the first failure is the answer.
template <class Args>
[[nodiscard]] Result<Args> decode_args(const ArgReader& args) {
  Args out{};
  Status status;
  auto read_one = [&](const auto& field) {
    using Member = std::remove_cvref_t<decltype(out.*(field.member))>;
    auto value = read_arg<Member>(args, field.key);
    if (!value) {
      status = fail(std::move(value).error());
      return false;
    }
    out.*(field.member) = std::move(*value);
    return true;
  };
  std::apply([&](const auto&... field) { (void)(read_one(field) && ...); }, json_fields(base::json::Tag<Args>{}).list);
  if (!status) return fail(std::move(status).error());
  return out;
}

// The members of a decoded record as a tuple, in declared order (the order
// in which a job takes them).
template <class Args>
auto record_values(Args&& args) {
  return std::apply([&](const auto&... field) { return std::tuple(std::move(args.*(field.member))...); },
                    json_fields(base::json::Tag<std::remove_cvref_t<Args>>{}).list);
}

}  // namespace norvelta::app
