// libFuzzer target for the loopback sign-in service's request handling:
// the request target (query parameters, the relay's provider URL), the
// Cookie header and the provider's set-cookie values handed to the page.
// The input's first line is the target, the second the Cookie header, each
// further line one set-cookie value. Properties: the relay never leaves the
// provider's origin and serves no target without its secret; query values read back from their own encoding; the
// page's cookies never carry Domain or Secure.
// Build and run: see tools/fuzz/README.md.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "desktop_auth/cookie_jar.h"
#include "desktop_auth/desktop_auth_state.h"
#include "desktop_auth/relay.h"

namespace auth = norvelta::desktop_auth;
namespace base = norvelta::base;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string_view> lines(std::string_view input) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t end = input.find('\n');
    out.push_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parts = lines(input);
  std::string_view target = parts[0];

  static const base::Url kFrontend = *base::parse_url("https://clerk.norvelta.test/");
  static constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
  if (auto url = auth::clerk_target_url(kFrontend, target, kSecret)) {
    // The path is not percent-decoded: only a target that spells the
    // secret out (the URL parser drops tabs and line breaks) gets through.
    std::string spelled(target);
    std::erase_if(spelled, [](char c) { return c == '\t' || c == '\r' || c == '\n'; });
    check(spelled.find(kSecret) != std::string::npos);
    check(url->origin() == kFrontend.origin());
    check(url->username.empty() && url->password.empty() && !url->fragment);
    auto again = base::parse_url(url->href());
    check(again.has_value() && *again == *url);
  }

  if (auto value = auth::single_query_parameter(target, "state")) {
    check(!value->empty());
    check(auth::single_query_parameter("/start?state=" + base::form_urlencode(*value), "state") == value);
  }
  if (auto pair = auth::callback_parameters(target)) {
    std::string rebuilt =
        "/callback?token=" + base::form_urlencode(pair->first) + "&state=" + base::form_urlencode(pair->second);
    check(auth::callback_parameters(rebuilt) == pair);
  }

  if (parts.size() > 1) {
    auth::HttpRequest request;
    request.method = "GET";
    request.target = std::string(target);
    request.headers.emplace_back("Cookie", std::string(parts[1]));
    if (auto state = auth::read_state_cookie(request)) {
      check(state->find(';') == std::string::npos);
    }
  }

  for (std::size_t i = 2; i < parts.size(); ++i) {
    std::string page = auth::browser_cookie(parts[i]);
    if (auto cookie = auth::parse_set_cookie(page)) {
      check(!cookie->domain && !cookie->secure);
      if (cookie->same_site) check(*cookie->same_site == auth::SameSite::lax);
    }
  }
  return 0;
}
