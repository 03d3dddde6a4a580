#include "app/navigation.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace norvelta::app {

namespace {

std::string lower_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(uri.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool is_at_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool matches_frame_source(std::string_view uri, std::span<const std::string_view> sources) {
  constexpr std::string_view https = "https://";
  if (uri.size() < https.size() || !iequals(uri.substr(0, https.size()), https)) return false;
  std::string_view authority = uri.substr(https.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Credentials or an explicit port never match a source without them.
  if (authority.find_first_of("@:") != std::string_view::npos || authority.empty()) return false;
  for (std::string_view source : sources) {
    if (!source.starts_with(https)) continue;
    std::string_view host = source.substr(https.size());
    if (host.starts_with("*.")) {
      std::string_view suffix = host.substr(1);  // ".domain"
      if (authority.size() > suffix.size() &&
          iequals(authority.substr(authority.size() - suffix.size()), suffix)) {
        return true;
      }
    } else if (iequals(authority, host)) {
      return true;
    }
  }
  return false;
}

bool is_external_link(std::string_view uri) {
  std::string scheme = lower_scheme(uri);
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

NavigationVerdict decide_navigation(const NavigationRequest& request, std::string_view origin,
                                    std::span<const std::string_view> frame_sources) {
  // No second window ever opens: links meant for one go to the browser.
  if (request.new_window) {
    return is_external_link(request.uri) ? NavigationVerdict::open_externally : NavigationVerdict::refuse;
  }
  if (is_at_origin(request.uri, origin)) return NavigationVerdict::allow;
  // Empty frames that scripts create, and the sign-in widgets' frames.
  if (request.uri == "about:blank" || request.uri == "about:srcdoc") return NavigationVerdict::allow;
  if (matches_frame_source(request.uri, frame_sources)) return NavigationVerdict::allow;
  if (request.user_initiated && is_external_link(request.uri)) return NavigationVerdict::open_externally;
  return NavigationVerdict::refuse;
}

std::chrono::milliseconds CrashReloadBackoff::next_delay(std::chrono::steady_clock::time_point now) {
  if (recent_deaths_ > 0 && now - last_death_ >= kQuietPeriod) recent_deaths_ = 0;
  last_death_ = now;
  int earlier = recent_deaths_;
  if (recent_deaths_ < 16) ++recent_deaths_;  // the delay is long capped by then
  if (earlier == 0) return std::chrono::milliseconds(0);
  auto delay = kFirstDelay;
  for (int i = 1; i < earlier && delay < kLongestDelay; ++i) delay *= 2;
  return std::min(delay, kLongestDelay);
}

}  // namespace norvelta::app
