/*
 * Builds a GTK window around one WebKit view and turns the view's signals into the callbacks its
 * owner supplied. Creation runs in one direction: options become a web context, the context and
 * settings become a view, and the view goes into a window that from then on controls its lifetime.
 * The user may close that window while the WebWindow object still exists, so the stored view
 * pointer is cleared when the view is destroyed, and the methods that use the view test it first.
 * The public methods and the view's signal handlers assert that they run on the main thread.
 */
#include "platform/web_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <utility>

#include "platform/main_thread.h"

namespace norvelta::platform {

namespace {

// Returns null for empty or undecodable data, which leaves the window without an icon of its own.
// A non-null result carries a reference that the caller must release.
GdkPixbuf* load_icon(std::span<const unsigned char> png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it hands out, so without this extra reference the unref of the
    // loader below would free the image before it is returned.
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    // A loader has to be closed before its last reference goes, even after a failed write;
    // otherwise gdk-pixbuf warns when it is finalised.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// The web process's memory limit in MiB, against which WebKit measures its
// memory pressure (a third of it: release caches; half: release all it can).
constexpr guint kWebProcessMemoryLimitMib = 384;

// The caller owns the returned context. Both folders are needed for storage on disk: with just one
// of them set, the window falls back to an ephemeral manager and keeps no cookies or cache after
// it ends.
WebKitWebContext* make_web_context(const WebWindowOptions& options) {
  WebKitWebsiteDataManager* manager = nullptr;
  if (options.data_folder && options.cache_folder) {
    std::string data = options.data_folder->string();
    std::string cache = options.cache_folder->string();
    manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                       data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  // WebKit derives its web process's memory limit from the machine's
  // memory and releases its caches (and the memory its allocators keep)
  // only under pressure against that limit. On a machine with plenty of
  // memory, a window in use for hours then grows with every view and
  // language switch, by hundreds of MiB that WebKit would readily give back.
  // A limit in proportion to one single-page window makes it release them
  // as it goes; the process is never killed for passing it.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  // With 384 MiB as the limit, a third is 128 MiB and half is 192 MiB, so caches start to go long
  // before the limit itself is reached.
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMib);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  // The data manager and the pressure settings can be given only while the context is being
  // constructed, which is why both are prepared first and passed as properties here.
  auto* web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                      "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);

  if (!options.languages.empty()) {
    std::vector<const gchar*> tags;
    tags.reserve(options.languages.size());
    for (const auto& tag : options.languages) tags.push_back(tag.c_str());
    // WebKit reads the array up to a null pointer. The other entries borrow their text from
    // options.languages, which must stay unchanged until the call returns.
    tags.push_back(nullptr);
    webkit_web_context_set_preferred_languages(web_context, tags.data());
  }
  // The hook runs before any view uses this context, so what it sets up is in place before the
  // first page load.
  if (options.prepare_context) options.prepare_context(web_context);
  return web_context;
}

}  // namespace

// An entry such as renderD128 counts, while card0 alone does not. A missing or unreadable folder
// sets the error code instead of throwing, and the answer is then false.
bool has_gpu_render_node(const std::filesystem::path& dri_folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri_folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// Keeps GLib's order of preference. For the locale de_DE.UTF-8, GLib lists de_DE.UTF-8, de_DE,
// de.UTF-8, de and C; the entries with a codeset and C are dropped, leaving de-DE and de. A plain
// C locale gives an empty list.
std::vector<std::string> preferred_languages() {
  std::vector<std::string> tags;
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name) {
    std::string_view text = *name;
    if (text.find_first_of(".@") != std::string_view::npos || text == "C" || text == "POSIX") continue;
    std::string tag(text);
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
  }
  return tags;
}

// The view's signal handlers: each turns what WebKit reports into the
// owner's events.
struct WebWindow::Signals {
  // Returning TRUE tells WebKit the decision has been made here; FALSE leaves it to WebKit's
  // default handling. Every verdict therefore settles the decision with use or ignore before TRUE
  // is returned.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    assert_main_thread("the window's navigation policy");
    auto* self = static_cast<WebWindow*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;  // responses: WebKit's own handling
    }
    if (!self->events_.decide_navigation) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // Either sign is enough for user_initiated: a gesture WebKit recorded, or a navigation classed
    // as a clicked link. A missing address is passed on as empty text.
    NavigationRequest query{
        .uri = uri ? uri : "",
        .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
        .user_initiated = webkit_navigation_action_is_user_gesture(action) ||
                          webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
    };
    switch (self->events_.decide_navigation(query)) {
      case NavigationVerdict::allow: webkit_policy_decision_use(decision); break;
      case NavigationVerdict::open_externally:
        webkit_policy_decision_ignore(decision);
        if (self->events_.open_externally) self->events_.open_externally(query.uri);
        break;
      case NavigationVerdict::refuse: webkit_policy_decision_ignore(decision); break;
    }
    return TRUE;
  }

  static void uri_changed(WebKitWebView*, GParamSpec*, gpointer data) {
    assert_main_thread("the window's address change");
    auto* self = static_cast<WebWindow*>(data);
    if (self->events_.uri_changed) self->events_.uri_changed(*self);
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    assert_main_thread("the window's load change");
    auto* self = static_cast<WebWindow*>(data);
    // Commit is the point where the new page replaces the old one; the start, redirect and finish
    // events are not passed on.
    if (event == WEBKIT_LOAD_COMMITTED && self->events_.load_committed) self->events_.load_committed(*self);
  }

  // The owner's answer becomes the signal's result: TRUE suppresses WebKit's own error page, FALSE
  // lets it appear. A null address reaches the owner as nullopt.
  static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer data) {
    assert_main_thread("the window's load failure");
    auto* self = static_cast<WebWindow*>(data);
    if (!self->events_.load_failed) return FALSE;
    std::optional<std::string_view> uri;
    if (failing_uri) uri = failing_uri;
    return self->events_.load_failed(uri) ? TRUE : FALSE;
  }

  static gboolean web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    assert_main_thread("the window's web process end");
    auto* self = static_cast<WebWindow*>(data);
    // An end requested through WebKit's API is deliberate, so it is not reported to the owner as a
    // failure.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !self->events_.web_process_ended) return FALSE;
    self->events_.web_process_ended(*self, static_cast<int>(reason));
    return TRUE;
  }

  // A closed window takes its view along: nothing may reach it afterwards.
  static void destroyed(GtkWidget*, gpointer data) {
    assert_main_thread("the window's view destruction");
    auto* self = static_cast<WebWindow*>(data);
    // Forgetting comes before the callback, so an owner that calls uri() or load() from
    // view_destroyed meets a null view and not one that is being torn down.
    self->forget_view();
    if (self->events_.view_destroyed) self->events_.view_destroyed();
  }
};

// The handlers receive the raw address of the heap object, which stays the same when the returned
// unique_ptr is moved.
std::unique_ptr<WebWindow> WebWindow::create(GtkApplication* application, WebWindowOptions options) {
  assert_main_thread("WebWindow::create");
  std::unique_ptr<WebWindow> self(new WebWindow());
  WebKitWebContext* web_context = make_web_context(options);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Without a render node, hardware acceleration is turned off; otherwise WebKit's default policy
  // stands.
  if (!has_gpu_render_node("/dev/dri")) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  WebKitUserContentManager* content_manager = webkit_user_content_manager_new();

  GtkWidget* view_widget = nullptr;
  // The default policy is a construct-only property, so it cannot be added to a finished view,
  // hence the two constructor calls.
  if (options.default_content_security_policy) {
    view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings", settings,
                                          "user-content-manager", content_manager, "default-content-security-policy",
                                          options.default_content_security_policy->c_str(), nullptr));
  } else {
    view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings", settings,
                                          "user-content-manager", content_manager, nullptr));
  }
  // The view holds its own references to the settings and the context, so the local ones can go.
  g_object_unref(settings);
  g_object_unref(web_context);
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  self->view_ = view;
  self->content_manager_ = content_manager;
  self->events_ = std::move(options.events);
  WebWindow* data = self.get();
  // The ids are kept so that forget_view can disconnect exactly these handlers.
  self->handlers_ = {
      g_signal_connect(view, "decide-policy", G_CALLBACK(Signals::decide_policy), data),
      g_signal_connect(view, "notify::uri", G_CALLBACK(Signals::uri_changed), data),
      g_signal_connect(view, "load-changed", G_CALLBACK(Signals::load_changed), data),
      g_signal_connect(view, "load-failed", G_CALLBACK(Signals::load_failed), data),
      g_signal_connect(view, "web-process-terminated", G_CALLBACK(Signals::web_process_terminated), data),
      g_signal_connect(view, "destroy", G_CALLBACK(Signals::destroyed), data),
  };

  GtkWidget* window = gtk_application_window_new(application);
  // GTK drops its own reference when the window is destroyed; this one keeps window_ valid until
  // the destructor releases it.
  self->window_ = GTK_WINDOW(g_object_ref(window));
  self->window_destroyed_handler_ = g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                                       static_cast<WebWindow*>(data)->window_alive_ = false;
                                                     }),
                                                     data);
  gtk_widget_set_name(window, options.name.c_str());
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.default_width, options.default_height);
  GdkGeometry geometry{};
  geometry.min_width = options.minimum_width;
  geometry.min_height = options.minimum_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = load_icon(options.icon_png)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  // The new view has a floating reference, which the container takes over. Destroying the window
  // therefore destroys the view as well, and that fires Signals::destroyed.
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  g_object_unref(content_manager);  // the view holds it
  return self;
}

WebWindow::~WebWindow() {
  assert_main_thread("WebWindow::~WebWindow");
  // Disconnecting first means that destroying the window below no longer calls the owner's
  // view_destroyed.
  forget_view();
  if (!window_) return;
  g_signal_handler_disconnect(window_, window_destroyed_handler_);
  // A window the user closed is destroyed already; the reference kept the
  // pointer valid until now.
  if (window_alive_) gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

// Can be called twice: after the user closes the window, the destructor's call finds a null view
// and an empty handler list. Neither pointer is an owned reference, so nothing is released here.
void WebWindow::forget_view() {
  if (view_) {
    for (unsigned long id : handlers_) g_signal_handler_disconnect(view_, id);
  }
  handlers_.clear();
  view_ = nullptr;
  content_manager_ = nullptr;
}

void WebWindow::show() {
  assert_main_thread("WebWindow::show");
  gtk_widget_show_all(GTK_WIDGET(window_));
  // Gives the page keyboard focus, so typing reaches it without a click first.
  if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void WebWindow::present() {
  assert_main_thread("WebWindow::present");
  gtk_window_present(window_);
}

// Gives nullopt both when the view is gone and when it has no address yet. The text is copied
// because WebKit owns the string and may replace it at the next navigation.
std::optional<std::string> WebWindow::uri() const {
  assert_main_thread("WebWindow::uri");
  if (!view_) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri) return std::nullopt;
  return std::string(uri);
}

bool WebWindow::is_loading() const {
  assert_main_thread("WebWindow::is_loading");
  return view_ && webkit_web_view_is_loading(view_);
}

void WebWindow::stop_loading() {
  assert_main_thread("WebWindow::stop_loading");
  if (view_) webkit_web_view_stop_loading(view_);
}

// Does nothing once the view is gone. Otherwise it returns without waiting for the page; progress
// and failure arrive later through the load signals.
void WebWindow::load(const std::string& uri) {
  assert_main_thread("WebWindow::load");
  if (view_) webkit_web_view_load_uri(view_, uri.c_str());
}

void WebWindow::reload() {
  assert_main_thread("WebWindow::reload");
  if (view_) webkit_web_view_reload(view_);
}

}  // namespace norvelta::platform
