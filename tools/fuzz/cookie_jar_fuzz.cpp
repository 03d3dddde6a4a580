// libFuzzer target for set-cookie parsing and the cookie jar's saved text.
// The input is read twice: whole, as a saved jar, and line by line, as
// set-cookie values answered to one request. Properties: a jar that loads
// saves to text that loads and saves to the same bytes; a jar built from
// set-cookie values sends the same cookies after a save and a load; a
// parsed cookie's set-cookie form parses to the same cookie.
// Build and run: see tools/fuzz/README.md.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop_auth/cookie_jar.h"

namespace auth = norvelta::desktop_auth;

namespace {

constexpr auth::UnixSeconds kNow = 1781000000;
const auth::CookieUrl kUrl{"https", "clerk.norvelta.test", "/v1/client"};
const auth::CookieUrl kOther{"http", "sub.clerk.norvelta.test", "/"};

void check(bool condition) {
  if (!condition) std::abort();
}

// Saving and loading once reaches a fixed point.
std::string stable_text(const auth::CookieJar& jar) {
  auto text = jar.to_json();
  check(text.has_value());
  auto loaded = auth::CookieJar::from_json(*text, kNow);
  check(loaded.has_value());
  auto again = loaded->to_json();
  check(again.has_value());
  auto reloaded = auth::CookieJar::from_json(*again, kNow);
  check(reloaded.has_value());
  check(*reloaded->to_json() == *again);
  check(loaded->matching(kUrl, kNow) == jar.matching(kUrl, kNow));
  check(loaded->matching(kOther, kNow) == jar.matching(kOther, kNow));
  return *again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto jar = auth::CookieJar::from_json(input, kNow)) stable_text(*jar);

  auth::CookieJar jar;
  std::string_view rest = input;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (auto cookie = auth::parse_set_cookie(line)) {
      auto again = auth::parse_set_cookie(cookie->to_string());
      check(again.has_value());
      check(again->to_string() == cookie->to_string());
    }
    jar.store(line, kUrl, kNow);
  }
  stable_text(jar);
  if (auto date = auth::parse_cookie_date(input)) {
    // Dates in the jar's range survive both written forms.
    if (*date >= 0 && *date < 253402300800) {
      check(auth::parse_cookie_date(auth::format_http_date(*date)) == date);
      check(auth::parse_rfc3339(auth::format_rfc3339(*date)) == date);
    }
  }
  return 0;
}
