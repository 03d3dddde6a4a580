#pragma once
// The window's navigation lock. The page may only ever show the interface
// at its own origin; anything else the page tries to open is either handed
// to the user's default browser (links the user followed) or refused.
// The rules are pure functions, testable without a web view; the
// NavigationGuard at the end applies them to the window's web view.
#include <chrono>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/web_window.h"

namespace norvelta::app {

using platform::NavigationRequest;
using platform::NavigationVerdict;

// Where the interface lives in this build: the built-in scheme, or the
// development server in builds configured with one (CMake option
// NORVELTA_DEV_SERVER).
std::string_view interface_origin();
// The address the window starts at and goes back to.
std::string_view interface_entry_address();
// The https sources that frames of the page may load (the sign-in
// widgets), as the page's content security policy names them.
std::vector<std::string_view> interface_frame_sources();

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

// The window's handlers that hold its page at the interface: navigations
// decided by decide_navigation (links for the browser go to
// `open_externally`), a main frame that heads elsewhere stopped or brought
// back, and a web process that died reloaded (see CrashReloadBackoff).
// Main thread only. The guard outlives the window whose events it gives.
class NavigationGuard {
 public:
  explicit NavigationGuard(std::function<void(std::string_view uri)> open_externally);
  ~NavigationGuard();
  NavigationGuard(const NavigationGuard&) = delete;
  NavigationGuard& operator=(const NavigationGuard&) = delete;

  // The events for the window's web view.
  platform::WebViewEvents events();

 private:
  void web_process_ended(platform::WebWindow& window, int reason);
  void cancel_reload();

  std::function<void(std::string_view)> open_externally_;
  CrashReloadBackoff crash_backoff_;
  unsigned pending_reload_ = 0;  // a delayed reload after a web process died
  platform::WebWindow* reload_window_ = nullptr;
};

}  // namespace norvelta::app
