#pragma once
// The checks a cloud command applies to what the interface sends, before
// the value reaches a request. Free text is trimmed of Unicode white space
// and the trimmed form is what is sent; identifiers and skill keys are
// tested and sent exactly as received.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norvelta::server {

inline constexpr std::string_view kSkillNameNotPortable = "Skill name is not portable";

// Team, member and user ids: 1 to 128 bytes of A-Z, a-z, 0-9, '_' and '-'.
// Fails with "{label} is invalid".
[[nodiscard]] Status validate_identifier(std::string_view value, std::string_view label);

// A skill key that may go into a path and name a folder: a portable skill
// name that is not a reserved device name. Fails with "Skill name is not
// portable".
[[nodiscard]] Status validate_skill_key(std::string_view key);

// A registry namespace or slug of the market: 1 to 128 bytes, the first an
// ASCII letter or digit, the rest ASCII letters, digits, '.', '_' or '-'.
// Fails with "{label} is invalid".
[[nodiscard]] Status validate_registry_identifier(std::string_view value, std::string_view label);

// The trimmed name when it has 1 to 80 characters, else "team name must
// contain 1 to 80 characters".
[[nodiscard]] Result<std::string> validate_team_name(std::string_view name);

// The trimmed, fully lower-cased e-mail when it is not empty, has at most
// 320 characters and holds an '@'; else "team invitation email is invalid".
[[nodiscard]] Result<std::string> validate_invite_email(std::string_view email);

// The trimmed code when it is exactly 43 characters of the URL-safe Base64
// alphabet; else "team invitation code is invalid".
[[nodiscard]] Result<std::string> validate_invite_code(std::string_view code);

// The search parameters of the market, checked and with their defaults.
struct MarketQuery {
  std::string query;                    // trimmed, may be empty
  std::optional<std::string> category;  // trimmed; none when empty
  std::uint64_t page = 1;
  std::uint64_t page_size = 24;
};

// Applies the market rules in order: query at most 200 characters, category
// at most 100, page 1 to 1000 (default 1), page size 1 to 50 (default 24).
[[nodiscard]] Result<MarketQuery> validate_market_query(std::string_view query,
                                                        const std::optional<std::string>& category,
                                                        std::optional<std::uint64_t> page,
                                                        std::optional<std::uint64_t> page_size);

}  // namespace norvelta::server
