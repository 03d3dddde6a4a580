/*
 * Checks what the interface sends and answers with either a fixed error text or the value to use.
 * The checks of identifiers and skill keys hand nothing back, so the caller goes on with its own
 * view; the free-text checks return a new string, and that one must be sent. Team names, e-mails
 * and market texts are counted in scalars after trimming, identifiers and invitation codes in
 * bytes. No state is shared, so the checks can run in whatever order the caller wants its errors
 * reported.
 */
#include "server/inputs.h"

#include "base/text.h"
#include "skills/front_matter.h"
#include "skills/package.h"

namespace norvelta::server {

namespace {

// Compares ranges instead of calling isalnum, so the locale has no say and the bytes of a
// non-ASCII UTF-8 character fail whether char is signed or not.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string invalid(std::string_view label) { return std::string(label) + " is invalid"; }

}  // namespace

Status validate_identifier(std::string_view value, std::string_view label) {
  if (value.empty() || value.size() > 128) return fail(invalid(label));
  for (char c : value) {
    if (!ascii_alnum(c) && c != '_' && c != '-') return fail(invalid(label));
  }
  return {};
}

Status validate_skill_key(std::string_view key) {
  if (!skills::valid_portable_name(key) || skills::windows_reserved_name(key)) {
    return fail(std::string(kSkillNameNotPortable));
  }
  return {};
}

Status validate_registry_identifier(std::string_view value, std::string_view label) {
  // The empty test must stay first, since front() on an empty view is undefined. Refusing a
  // leading '.' also keeps "." and ".." out of a path.
  if (value.empty() || value.size() > 128 || !ascii_alnum(value.front())) return fail(invalid(label));
  for (char c : value) {
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') return fail(invalid(label));
  }
  return {};
}

Result<std::string> validate_team_name(std::string_view name) {
  std::string trimmed = base::trim_white_space(name);
  // Scalars, not bytes: 80 letters of two bytes each are 160 bytes and still pass, while a name of
  // spaces only trims to 0 and fails.
  std::size_t count = base::scalar_count(trimmed);
  if (count < 1 || count > 80) return fail("team name must contain 1 to 80 characters");
  return trimmed;
}

Result<std::string> validate_invite_email(std::string_view email) {
  // Counted after lower-casing: one character may become two (U+0130 gives
  // "i" and a combining dot), and the service stores the lowered form.
  std::string lowered = base::to_lower_full(base::trim_white_space(email));
  std::size_t count = base::scalar_count(lowered);
  if (count < 1 || count > 320 || lowered.find('@') == std::string::npos) {
    return fail("team invitation email is invalid");
  }
  return lowered;
}

Result<std::string> validate_invite_code(std::string_view code) {
  std::string trimmed = base::trim_white_space(code);
  // Bytes can stand for characters here because the loop below admits ASCII only.
  bool ok = trimmed.size() == 43;
  for (char c : trimmed) ok = ok && (ascii_alnum(c) || c == '-' || c == '_');
  if (!ok) return fail("team invitation code is invalid");
  return trimmed;
}

Result<MarketQuery> validate_market_query(std::string_view query, const std::optional<std::string>& category,
                                          std::optional<std::uint64_t> page, std::optional<std::uint64_t> page_size) {
  MarketQuery checked;
  checked.query = base::trim_white_space(query);
  if (base::scalar_count(checked.query) > 200) return fail("market search query is too long");
  // An absent category and one of white space only both become empty here and leave
  // checked.category unset.
  std::string trimmed_category = base::trim_white_space(category.value_or(""));
  if (base::scalar_count(trimmed_category) > 100) return fail("market category is too long");
  if (!trimmed_category.empty()) checked.category = std::move(trimmed_category);
  checked.page = page.value_or(1);
  // The default replaces only an absent page; an explicit 0 stays 0 and is rejected.
  if (checked.page < 1 || checked.page > 1000) return fail("market page is invalid");
  checked.page_size = page_size.value_or(24);
  if (checked.page_size < 1 || checked.page_size > 50) return fail("market page size is invalid");
  return checked;
}

}  // namespace norvelta::server
