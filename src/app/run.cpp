#include "app/run.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "app/asset_store.h"
#include "app/command_bridge.h"
#include "app/main_window.h"
#include "app/navigation.h"
#include "app/state.h"
#include "app/web_scheme.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/runtime.h"
#include "desktop_update/desktop_update_state.h"
#include "norvelta/build_config.h"
#include "platform/main_thread.h"
#include "platform/opener.h"
#include "platform/web_window.h"

namespace norvelta::app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kWindowLabel = "main";  // the label find_main_web_view looks for
constexpr const char* kProductName = "Norvelta";
constexpr int kDefaultWidth = 1060;
constexpr int kDefaultHeight = 760;
constexpr int kMinimumWidth = 760;
constexpr int kMinimumHeight = 560;

}  // namespace

Result<fs::path> application_data_dir() {
  auto base = base::xdg_base_folder("XDG_DATA_HOME", ".local/share");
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
  // The guard outlives the window whose handlers refer to it.
  std::unique_ptr<NavigationGuard> navigation;
  std::unique_ptr<platform::WebWindow> window;

  ~Impl() {
    window.reset();
    navigation.reset();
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

void Shell::Impl::create_window() {
  platform::assert_main_thread("the window's creation");
  platform::WebWindowOptions window_options;
  window_options.name = kWindowLabel;
  window_options.title = kProductName;
  window_options.default_width = kDefaultWidth;
  window_options.default_height = kDefaultHeight;
  window_options.minimum_width = kMinimumWidth;
  window_options.minimum_height = kMinimumHeight;
  window_options.icon_png = app_icon_png();
  // The web view's storage (local storage keeps the language and theme)
  // lives in the application data folder; without a home folder the view
  // runs ephemeral and the setup step then stops the start anyway.
  auto data_dir = application_data_dir();
  auto cache_base = base::xdg_base_folder("XDG_CACHE_HOME", ".cache");
  if (data_dir && cache_base) {
    window_options.data_folder = *data_dir / "webview";
    window_options.cache_folder = *cache_base / kApplicationId / "webview";
  }
  // The interface's language follows the process locale.
  window_options.languages = platform::preferred_languages();
  // The dev server sends no policy of its own worth trusting; apply the
  // development policy as if it came with every response.
  if (build_config::kDevServer) {
    window_options.default_content_security_policy = std::string(build_config::kDevelopmentPolicy);
  }
  window_options.prepare_context = [this](WebKitWebContext* web_context) {
    register_web_scheme(web_context, root, store);
  };
  navigation = std::make_unique<NavigationGuard>([this](std::string_view uri) { open_externally(uri); });
  window_options.events = navigation->events();
  // A closed window takes its view along: nothing may reach it afterwards.
  window_options.events.view_destroyed = [this, guard = std::move(window_options.events.view_destroyed)] {
    guard();
    context.web_view = nullptr;
  };
  window = platform::WebWindow::create(application, std::move(window_options));

  context.application = application;
  context.window = window->window();
  context.web_view = window->web_view();
  context.content_manager = window->content_manager();
  for (auto& hook : options.hooks.on_web_view_created) hook(context);

  window->show();
}

Status Shell::Impl::setup_application() {
  platform::assert_main_thread("the setup step");
  auto data_dir = application_data_dir();
  if (!data_dir) return fail(data_dir.error());
  update_root = *data_dir / "updates-v2";
  // The updater's state may restore a downloaded web bundle into `root` and
  // the version handles; it exists before the first page is requested.
  auto update = desktop_update::DesktopUpdateState::initialize(*update_root, root, versions);
  if (!update) return fail(update.error());
  if (auto managed = states->manage(std::move(*update)); !managed) return fail(managed.error());

  WebKitWebView* view = find_main_web_view(application);
  if (!view) return fail(kMainWindowUnavailable);

  std::string address(interface_entry_address());
  if (GUri* parsed = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    g_uri_unref(parsed);
  } else {
    return fail(kWebBundleUrlInvalid);
  }
  webkit_web_view_load_uri(view, address.c_str());
  return {};
}

void Shell::Impl::activate() {
  platform::assert_main_thread("the application's activation");
  if (window) {
    // A second launch: the first window comes to the front.
    window->present();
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
  auto server = create_server_state(impl->versions, impl->options.api_origin);
  if (!server) return fail(std::string(kServerClientNotConfigured) + ": " + server.error());

  if (auto status = register_start_up_states(*impl->states, std::move(*server)); !status) return fail(status.error());
  impl->store = impl->options.assets ? impl->options.assets : std::make_shared<EmbeddedAssetStore>();

  GApplicationFlags flags = impl->options.single_instance ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  impl->application = gtk_application_new(impl->options.application_id.c_str(), flags);
  impl->context.application = impl->application;
  impl->context.states = impl->states;
  impl->context.opener = impl->opener;
  impl->context.sign_in_port = impl->options.sign_in_port;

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
  options.hooks.on_web_view_created.insert(options.hooks.on_web_view_created.begin(), [&](const ShellContext& context) {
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
