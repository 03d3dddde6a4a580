#pragma once
// The application's window: a GTK window that holds one WebKitGTK web view,
// with the view's storage, languages and settings. The object owns the
// window, the view and the view's signal handlers: what the view reports
// goes to the WebViewEvents it was made with, and nothing reaches those
// once the object is gone or the view has been destroyed.
//
// The rules (which navigations to allow, when to reload) belong to the
// caller; this layer only translates between them and WebKit.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace norvelta::platform {

enum class NavigationVerdict { allow, refuse, open_externally };

struct NavigationRequest {
  std::string_view uri;
  bool new_window = false;      // target=_blank, window.open
  bool user_initiated = false;  // a link click or another user gesture
};

class WebWindow;

// What the web view reports, each on the main thread. Members left empty
// keep WebKit's own handling.
struct WebViewEvents {
  // Every navigation of any frame and every request for a new window
  // (responses keep WebKit's own handling). A navigation answered
  // open_externally is ignored first and then handed to open_externally.
  std::function<NavigationVerdict(const NavigationRequest&)> decide_navigation;
  std::function<void(std::string_view uri)> open_externally;
  // The main frame's address changed.
  std::function<void(WebWindow&)> uri_changed;
  // A main-frame load committed.
  std::function<void(WebWindow&)> load_committed;
  // A load failed; true when the failure is handled and WebKit shows no
  // error page for it. The address is absent when WebKit gives none.
  std::function<bool(std::optional<std::string_view> failing_uri)> load_failed;
  // The web process ended other than at the program's own request (a
  // crash, a memory limit); `reason` is WebKit's code for it.
  std::function<void(WebWindow&, int reason)> web_process_ended;
  // The view is being destroyed (its window closed): the last event.
  std::function<void()> view_destroyed;
};

struct WebWindowOptions {
  // The widget name by which others find the window.
  std::string name;
  std::string title;
  int default_width = 0;
  int default_height = 0;
  int minimum_width = 0;
  int minimum_height = 0;
  // The window icon as PNG bytes; none when empty or unreadable.
  std::span<const unsigned char> icon_png;
  // Where the view keeps its storage and its caches. Without either the
  // view runs ephemeral.
  std::optional<std::filesystem::path> data_folder;
  std::optional<std::filesystem::path> cache_folder;
  // Language tags for the pages' Accept-Language and navigator.languages;
  // WebKit's default when empty.
  std::vector<std::string> languages;
  // A content security policy applied as if every response carried it.
  std::optional<std::string> default_content_security_policy;
  // Runs on the view's web context before the view exists (URI schemes).
  std::function<void(WebKitWebContext*)> prepare_context;
  WebViewEvents events;
};

// The process locale as language tags, in GLib's order of preference
// (LANGUAGE, LC_ALL, LC_MESSAGES, LANG): "zh_CN.UTF-8" gives "zh-CN"; the
// C and POSIX locales and names with an encoding or modifier are left out.
std::vector<std::string> preferred_languages();

// Whether `dri_folder` (normally /dev/dri) holds a GPU render node
// ("renderD128" and so on). Without one, OpenGL is the software renderer,
// and the view paints on the CPU instead: compositing through software GL
// takes about twice as long per frame as painting directly.
bool has_gpu_render_node(const std::filesystem::path& dri_folder);

class WebWindow {
 public:
  // Builds the window of `application` with its view, hidden. Main thread
  // only.
  static std::unique_ptr<WebWindow> create(GtkApplication* application, WebWindowOptions options);
  // Disconnects the view's handlers and destroys the window.
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // Shows the window and gives the view the keyboard focus.
  void show();
  // Brings the window to the front.
  void present();

  GtkWindow* window() const { return window_; }
  // Null once the view has been destroyed.
  WebKitWebView* web_view() const { return view_; }
  WebKitUserContentManager* content_manager() const { return content_manager_; }

  // The main frame's current address; none before the first load (or
  // once the view is gone).
  std::optional<std::string> uri() const;
  bool is_loading() const;
  void stop_loading();
  void load(const std::string& uri);
  void reload();

  struct Signals;

 private:
  WebWindow() = default;
  void forget_view();

  GtkWindow* window_ = nullptr;  // a reference of our own
  unsigned long window_destroyed_handler_ = 0;
  bool window_alive_ = true;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;  // held by the view
  std::vector<unsigned long> handlers_;  // of view_
  WebViewEvents events_;
};

}  // namespace norvelta::platform
