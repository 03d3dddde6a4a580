#include "app/run.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "app/asset_store.h"
#include "app/command_bridge.h"
#include "app/main_window.h"
#include "app/navigation.h"
#include "app/state.h"
#include "app/web_scheme.h"
#include "base/env.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/runtime.h"
#include "desktop_update/desktop_update_state.h"
#include "norvelta/build_config.h"
#include "platform/opener.h"

namespace norvelta::app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kWindowLabel = "main";  // the label find_main_web_view looks for
constexpr const char* kProductName = "Norvelta";
constexpr int kDefaultWidth = 1060;
constexpr int kDefaultHeight = 760;
constexpr int kMinimumWidth = 760;
constexpr int kMinimumHeight = 560;

// An XDG base folder: the variable when it holds an absolute path (the
// XDG base-directory rules say relative ones are ignored), else the fallback
// below the home folder.
std::optional<fs::path> xdg_folder(std::string_view variable, const char* fallback) {
  if (auto value = base::env_var(variable); value && !value->empty() && value->front() == '/') {
    return fs::path(*value);
  }
  auto home = base::home_folder();
  if (!home) return std::nullopt;
  return *home / fallback;
}

// The interface's language follows the process locale: LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG as GLib reads them, turned into language tags
// ("zh_CN.UTF-8" -> "zh-CN"), without the C locale.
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

std::string_view page_origin() {
  return build_config::kDevServer ? std::string_view("http://localhost:5173") : kWebOrigin;
}

std::string_view first_address() { return build_config::kDevServer ? build_config::kDevServerUrl : kEntryUrl; }

std::vector<std::string_view> frame_sources() {
  std::vector<std::string_view> sources = {build_config::kCspBotChallenge, build_config::kCspProtectionHosts};
  if (build_config::kDevServer) sources.push_back(build_config::kCspDevHosts);
  return sources;
}

}  // namespace

Result<fs::path> application_data_dir() {
  auto base = xdg_folder("XDG_DATA_HOME", ".local/share");
  if (!base) return fail(kUnknownPath);
  return *base / kApplicationId;
}

struct Shell::Impl {
  ShellOptions options;
  platform::Opener* opener = nullptr;
  desktop_update::WebProtocolRoot root;
  base::RuntimeVersionState versions;
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  std::shared_ptr<const AssetStore> store;
  GtkApplication* application = nullptr;
  ShellContext context;
  std::optional<std::string> setup_error;
  std::optional<fs::path> update_root;
  bool setup_ran = false;
  int exit_status = 0;
  CrashReloadBackoff crash_backoff;
  guint pending_reload = 0;  // a delayed reload after a web process died

  ~Impl() {
    if (pending_reload != 0) g_source_remove(pending_reload);
    if (application) g_object_unref(application);
  }

  void activate();
  void create_window();
  Status setup_application();
  void open_externally(std::string_view uri);
};

void Shell::Impl::open_externally(std::string_view uri) {
  if (auto status = opener->open(uri); !status) {
    base::log_warning("could not open " + std::string(uri) + " with the default browser: " + status.error());
  }
}

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's own handling
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  NavigationRequest query{
      .uri = uri ? uri : "",
      .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
      .user_initiated = webkit_navigation_action_is_user_gesture(action) ||
                        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
  };
  auto sources = frame_sources();
  switch (decide_navigation(query, page_origin(), sources)) {
    case NavigationVerdict::allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::open_externally:
      webkit_policy_decision_ignore(decision);
      impl->open_externally(query.uri);
      break;
    case NavigationVerdict::refuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

// The policy check above sees navigations of every frame alike (WebKit
// does not say which frame a navigation is for), so a frame source that
// only the sign-in widgets may use would also let the page itself leave.
// The window holds its main frame at the interface's origin on its own:
// a load that heads elsewhere is stopped as soon as its address shows, no
// error page is shown for it, and should one commit regardless the window
// goes back to the interface.
bool off_origin(const char* uri) {
  return uri && !is_at_origin(uri, page_origin()) && std::string_view(uri) != "about:blank";
}

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  if (off_origin(webkit_web_view_get_uri(view)) && webkit_web_view_is_loading(view)) {
    webkit_web_view_stop_loading(view);
  }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED || !off_origin(webkit_web_view_get_uri(view))) return;
  base::log_warning("the window left the interface; loading it again");
  std::string address(first_address());
  webkit_web_view_load_uri(view, address.c_str());
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer) {
  return off_origin(failing_uri) ? TRUE : FALSE;
}

void reload_interface(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && is_at_origin(uri, page_origin())) {
    webkit_web_view_reload(view);
  } else {
    std::string address(first_address());
    webkit_web_view_load_uri(view, address.c_str());
  }
}

// A web process that dies (crash, memory limit) leaves a blank window;
// reload the interface so the user gets it back, with a growing delay when
// it keeps dying (see CrashReloadBackoff).
gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return FALSE;
  auto* impl = static_cast<Shell::Impl*>(data);
  auto delay = impl->crash_backoff.next_delay(std::chrono::steady_clock::now());
  base::log_warning("the web process ended unexpectedly (reason " + std::to_string(static_cast<int>(reason)) +
                    "); reloading the interface in " + std::to_string(delay.count()) + " ms");
  if (impl->pending_reload != 0) return TRUE;  // a reload is already on its way
  if (delay.count() == 0) {
    reload_interface(view);
    return TRUE;
  }
  impl->pending_reload = g_timeout_add(static_cast<guint>(delay.count()), +[](gpointer data) -> gboolean {
    auto* impl = static_cast<Shell::Impl*>(data);
    impl->pending_reload = 0;
    if (impl->context.web_view) reload_interface(impl->context.web_view);
    return G_SOURCE_REMOVE;
  }, impl);
  return TRUE;
}

GdkPixbuf* load_icon() {
  auto png = app_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

void Shell::Impl::create_window() {
  // The web view's storage (local storage keeps the language and theme)
  // lives in the application data folder; without a home folder the view
  // runs ephemeral and the setup step then stops the start anyway.
  auto data_dir = application_data_dir();
  auto cache_base = xdg_folder("XDG_CACHE_HOME", ".cache");
  WebKitWebsiteDataManager* manager = nullptr;
  if (data_dir && cache_base) {
    std::string data = (*data_dir / "webview").string();
    std::string cache = (*cache_base / kApplicationId / "webview").string();
    manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                       data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  std::vector<std::string> languages = preferred_languages();
  std::vector<const gchar*> language_ptrs;
  for (const auto& tag : languages) language_ptrs.push_back(tag.c_str());
  language_ptrs.push_back(nullptr);
  if (!languages.empty()) webkit_web_context_set_preferred_languages(web_context, language_ptrs.data());

  register_web_scheme(web_context, root, store);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  WebKitUserContentManager* content_manager = webkit_user_content_manager_new();

  std::string dev_policy(build_config::kDevelopmentPolicy);
  GtkWidget* view_widget = nullptr;
  if (build_config::kDevServer) {
    // The dev server sends no policy of its own worth trusting; apply the
    // development policy as if it came with every response.
    view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings", settings,
                                          "user-content-manager", content_manager, "default-content-security-policy",
                                          dev_policy.c_str(), nullptr));
  } else {
    view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings", settings,
                                          "user-content-manager", content_manager, nullptr));
  }
  g_object_unref(settings);
  g_object_unref(web_context);
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  // A closed window takes its view along: nothing may reach it afterwards.
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Shell::Impl*>(data);
                     if (impl->pending_reload != 0) g_source_remove(impl->pending_reload);
                     impl->pending_reload = 0;
                     impl->context.web_view = nullptr;
                   }),
                   this);

  GtkWidget* window = gtk_application_window_new(application);
  gtk_widget_set_name(window, kWindowLabel);
  gtk_window_set_title(GTK_WINDOW(window), kProductName);
  gtk_window_set_default_size(GTK_WINDOW(window), kDefaultWidth, kDefaultHeight);
  GdkGeometry geometry{};
  geometry.min_width = kMinimumWidth;
  geometry.min_height = kMinimumHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = load_icon()) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), view_widget);

  context.application = application;
  context.window = GTK_WINDOW(window);
  context.web_view = view;
  context.content_manager = content_manager;
  g_object_unref(content_manager);  // the view holds it
  for (auto& hook : options.hooks.on_web_view_created) hook(context);

  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view_widget);
}

Status Shell::Impl::setup_application() {
  auto data_dir = application_data_dir();
  if (!data_dir) return fail(data_dir.error());
  update_root = *data_dir / "updates-v2";
  // The updater's state may restore a downloaded web bundle into `root` and
  // the version handles; it exists before the first page is requested.
  auto update = desktop_update::DesktopUpdateState::initialize(*update_root, root, versions);
  if (!update) return fail(update.error());
  if (auto managed = states->manage(std::move(*update)); !managed) return fail(managed.error());

  GtkWindow* window = nullptr;
  WebKitWebView* view = find_main_web_view(application, &window);
  if (!view) return fail(kMainWindowUnavailable);

  std::string address(first_address());
  if (GUri* parsed = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    g_uri_unref(parsed);
  } else {
    return fail(kWebBundleUrlInvalid);
  }
  webkit_web_view_load_uri(view, address.c_str());
  return {};
}

void Shell::Impl::activate() {
  if (context.window) {
    // A second launch: the first window comes to the front.
    gtk_window_present(context.window);
    return;
  }
  create_window();
  if (setup_ran) return;
  setup_ran = true;
  Status status = setup_application();
  if (!status) {
    setup_error = status.error();
    base::log_error("Norvelta could not start: " + status.error());
    exit_status = kStartUpFailedStatus;
    g_application_quit(G_APPLICATION(application));
  }
  if (options.hooks.on_setup_finished) options.hooks.on_setup_finished(status);
}

namespace {

void on_activate(GApplication*, gpointer data) { static_cast<Shell::Impl*>(data)->activate(); }

void on_quit(GSimpleAction*, GVariant*, gpointer application) { g_application_quit(G_APPLICATION(application)); }

// Ctrl+Q quits from anywhere in the window.
void on_startup(GApplication* application, gpointer) {
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit), application);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(quit));
  g_object_unref(quit);
  const gchar* accels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(GTK_APPLICATION(application), "app.quit", accels);
}

}  // namespace

Result<std::unique_ptr<Shell>> Shell::create(ShellOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->opener = impl->options.opener ? impl->options.opener : &platform::system_opener();

  // Steps in the order the rest of the program relies on: the protocol
  // root and version handles first (both are already in `impl`), then the
  // cloud client state that holds copies of the handles.
  auto server = create_server_state(impl->versions);
  if (!server) return fail(std::string(kServerClientNotConfigured) + ": " + server.error());

  if (auto status = register_start_up_states(*impl->states, std::move(*server)); !status) return fail(status.error());
  impl->store = std::make_shared<EmbeddedAssetStore>();

  GApplicationFlags flags = impl->options.single_instance ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  impl->application = gtk_application_new(impl->options.application_id.c_str(), flags);
  impl->context.application = impl->application;
  impl->context.states = impl->states;
  impl->context.opener = impl->opener;

  g_signal_connect(impl->application, "activate", G_CALLBACK(on_activate), impl.get());
  g_signal_connect(impl->application, "startup", G_CALLBACK(on_startup), nullptr);
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() = default;

int Shell::run() {
  // Without a display GTK would end the process itself, with a status of
  // its own; a start that cannot build the application stops with ours.
  if (!gtk_init_check(nullptr, nullptr)) {
    base::log_error("Norvelta could not start: cannot open the display");
    return kStartUpFailedStatus;
  }
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl_->application), nullptr, &error)) {
    base::log_error(std::string("Norvelta could not start: ") +
                    (error ? error->message : "the application did not register"));
    if (error) g_error_free(error);
    return kStartUpFailedStatus;
  }
  // The program takes no command-line arguments: GApplication sees only
  // the program name.
  char name[] = "norvelta";
  char* argv[] = {name, nullptr};
  int status = g_application_run(G_APPLICATION(impl_->application), 1, argv);
  if (impl_->exit_status != 0) return impl_->exit_status;
  // An event loop that ended with an error is a failed run.
  return status == 0 ? 0 : kStartUpFailedStatus;
}

bool Shell::open_window() {
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl_->application), nullptr, &error)) {
    base::log_error(std::string("Norvelta could not register: ") + (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return false;
  }
  g_application_activate(G_APPLICATION(impl_->application));
  return true;
}

GtkApplication* Shell::application() const { return impl_->application; }
const ShellContext& Shell::context() const { return impl_->context; }
const std::shared_ptr<StateRegistry>& Shell::states() const { return impl_->states; }
desktop_update::WebProtocolRoot Shell::protocol_root() const { return impl_->root; }
base::RuntimeVersionState Shell::runtime_versions() const { return impl_->versions; }
const std::optional<std::string>& Shell::setup_error() const { return impl_->setup_error; }
const std::optional<fs::path>& Shell::update_root() const { return impl_->update_root; }

int run_with(ShellOptions options) {
  // The async runtime outlives the window: commands still running when the
  // loop ends finish (or are dropped) before the process exits.
  base::Runtime runtime;
  std::shared_ptr<CommandBridge> commands;
  // The command router answers every call from the page; it is attached
  // before any other hook so the page bridge exists from the first load.
  options.hooks.on_web_view_created.insert(options.hooks.on_web_view_created.begin(),
                                           [&](const ShellContext& context) {
                                             commands = CommandBridge::attach(context, runtime);
                                           });
  auto shell = Shell::create(std::move(options));
  if (!shell) {
    base::log_error(shell.error());
    return kStartUpFailedStatus;
  }
  start_first_scan(*(*shell)->states(), runtime);
  return (*shell)->run();
}

int run(int, char**) {
  // The name the desktop shows for the program (task switcher, window
  // class); set once, before anything reads it.
  g_set_prgname("norvelta");
  g_set_application_name(kProductName);
  return run_with({});
}

}  // namespace norvelta::app
