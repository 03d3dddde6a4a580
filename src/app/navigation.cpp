#include "app/navigation.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "app/web_scheme.h"
#include "base/log.h"
#include "norvelta/build_config.h"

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

// The policy check sees navigations of every frame alike (WebKit does not
// say which frame a navigation is for), so a frame source that only the
// sign-in widgets may use would also let the page itself leave. The window
// holds its main frame at the interface's origin on its own: a load that
// heads elsewhere is stopped as soon as its address shows, no error page is
// shown for it, and should one commit regardless the window goes back to
// the interface.
bool off_origin(std::optional<std::string_view> uri) {
  return uri && !is_at_origin(*uri, interface_origin()) && *uri != "about:blank";
}

void reload_interface(platform::WebWindow& window) {
  auto uri = window.uri();
  if (uri && is_at_origin(*uri, interface_origin())) {
    window.reload();
  } else {
    window.load(std::string(interface_entry_address()));
  }
}

}  // namespace

std::string_view interface_origin() {
  return build_config::kDevServer ? std::string_view("http://localhost:5173") : kWebOrigin;
}

std::string_view interface_entry_address() {
  return build_config::kDevServer ? build_config::kDevServerUrl : kEntryUrl;
}

std::vector<std::string_view> interface_frame_sources() {
  std::vector<std::string_view> sources = {build_config::kCspBotChallenge, build_config::kCspProtectionHosts};
  if (build_config::kDevServer) sources.push_back(build_config::kCspDevHosts);
  return sources;
}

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
      if (authority.size() > suffix.size() && iequals(authority.substr(authority.size() - suffix.size()), suffix)) {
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

NavigationGuard::NavigationGuard(std::function<void(std::string_view uri)> open_externally)
    : open_externally_(std::move(open_externally)) {}

NavigationGuard::~NavigationGuard() { cancel_reload(); }

void NavigationGuard::cancel_reload() {
  if (pending_reload_ != 0) g_source_remove(pending_reload_);
  pending_reload_ = 0;
  reload_window_ = nullptr;
}

platform::WebViewEvents NavigationGuard::events() {
  platform::WebViewEvents events;
  events.decide_navigation = [](const NavigationRequest& request) {
    auto sources = interface_frame_sources();
    return decide_navigation(request, interface_origin(), sources);
  };
  events.open_externally = [this](std::string_view uri) { open_externally_(uri); };
  events.uri_changed = [](platform::WebWindow& window) {
    if (off_origin(window.uri()) && window.is_loading()) window.stop_loading();
  };
  events.load_committed = [](platform::WebWindow& window) {
    if (!off_origin(window.uri())) return;
    base::log_warning("the window left the interface; loading it again");
    window.load(std::string(interface_entry_address()));
  };
  events.load_failed = [](std::optional<std::string_view> failing_uri) { return off_origin(failing_uri); };
  events.web_process_ended = [this](platform::WebWindow& window, int reason) { web_process_ended(window, reason); };
  events.view_destroyed = [this] { cancel_reload(); };
  return events;
}

// A web process that dies (crash, memory limit) leaves a blank window;
// reload the interface so the user gets it back, with a growing delay when
// it keeps dying (see CrashReloadBackoff).
void NavigationGuard::web_process_ended(platform::WebWindow& window, int reason) {
  auto delay = crash_backoff_.next_delay(std::chrono::steady_clock::now());
  base::log_warning("the web process ended unexpectedly (reason " + std::to_string(reason) +
                    "); reloading the interface in " + std::to_string(delay.count()) + " ms");
  if (pending_reload_ != 0) return;  // a reload is already on its way
  if (delay.count() == 0) {
    reload_interface(window);
    return;
  }
  reload_window_ = &window;
  pending_reload_ = g_timeout_add(
      static_cast<guint>(delay.count()),
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<NavigationGuard*>(data);
        platform::WebWindow* window = std::exchange(self->reload_window_, nullptr);
        self->pending_reload_ = 0;
        if (window) reload_interface(*window);
        return G_SOURCE_REMOVE;
      },
      this);
}

}  // namespace norvelta::app
