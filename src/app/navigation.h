#pragma once
// The window's navigation lock. The page may only ever show the interface
// at its own origin; anything else the page tries to open is either handed
// to the user's default browser (links the user followed) or refused.
// Pure functions, so the rules are testable without a web view.
#include <chrono>
#include <span>
#include <string_view>

namespace norvelta::app {

enum class NavigationVerdict { allow, refuse, open_externally };

struct NavigationRequest {
  std::string_view uri;
  bool new_window = false;      // target=_blank, window.open
  bool user_initiated = false;  // a link click or another user gesture
};

// Whether `uri` lies at `origin` ("norvelta-web://localhost").
bool is_at_origin(std::string_view uri, std::string_view origin);

// Whether `uri` is an https address that one of `sources` (content security
// policy source expressions such as "https://host" or "https://*.domain")
// names. Only such frames may load inside the page (the sign-in widgets).
bool matches_frame_source(std::string_view uri, std::span<const std::string_view> sources);

// Whether the address is one the default browser may be given.
bool is_external_link(std::string_view uri);

// Decides one navigation of the web view, in any frame. The main frame is
// further held at the origin by the window itself once a load starts.
NavigationVerdict decide_navigation(const NavigationRequest& request, std::string_view origin,
                                    std::span<const std::string_view> frame_sources);

// When to reload the interface after its web process died. The first
// death in a while is answered at once; a process that keeps dying right
// after each reload (a page that crashes the engine, a memory limit hit at
// start) is reloaded after a delay that doubles up to half a minute, so a
// crash loop never keeps the machine busy. A process that stayed up for a
// minute starts the count afresh.
class CrashReloadBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirstDelay{1000};
  static constexpr std::chrono::milliseconds kLongestDelay{30000};
  static constexpr std::chrono::milliseconds kQuietPeriod{60000};

  // Records a death at `now` and answers how long to wait before reloading.
  std::chrono::milliseconds next_delay(std::chrono::steady_clock::time_point now);

 private:
  int recent_deaths_ = 0;
  std::chrono::steady_clock::time_point last_death_{};
};

}  // namespace norvelta::app
