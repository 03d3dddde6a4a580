#pragma once
// Start-up of the application: the shared handles, the managed state, the
// norvelta-web scheme, the one window `main` with its web view, and the
// setup step that points the window at the interface. run() is what main()
// calls; the Shell class underneath lets tests and benchmarks start the same
// window inside their own process.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/router.h"
#include "base/result.h"
#include "base/runtime_version_state.h"
#include "desktop_update/web_protocol_root.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace norvelta::platform {
class Opener;
}

namespace norvelta::app {

class AssetStore;

inline constexpr const char* kApplicationId = "app.norvelta.desktop";
inline constexpr const char* kUnknownPath = "unknown path";
inline constexpr const char* kMainWindowUnavailable = "main window is unavailable";
inline constexpr const char* kWebBundleUrlInvalid = "web bundle URL is invalid";
// Exit status of a start-up that stopped (the status a failed start has
// always had, so scripts that watch for it keep working).
inline constexpr int kStartUpFailedStatus = 101;

// What a window hook receives: the pieces of the running application.
struct ShellContext {
  GtkApplication* application = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* web_view = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  std::shared_ptr<StateRegistry> states;
  platform::Opener* opener = nullptr;
  // The port the sign-in service listens on (ShellOptions::sign_in_port).
  std::optional<std::uint16_t> sign_in_port;
};

struct WindowHooks {
  // Each runs once on the main thread when the main web view exists and
  // before the setup step navigates it: the place to attach the command
  // bridge, user scripts and signal handlers of one's own.
  std::vector<std::function<void(const ShellContext&)>> on_web_view_created;
  // Runs once after the setup step with its outcome.
  std::function<void(const Status&)> on_setup_finished;
};

struct ShellOptions {
  // Where links for the default browser go; the system opener when null.
  platform::Opener* opener = nullptr;
  WindowHooks hooks;
  std::string application_id = kApplicationId;
  // A second launch hands over to the first; benchmarks switch this off
  // so they never reach a copy the user has open.
  bool single_instance = true;
  // The cloud origin instead of the compiled-in one, and the interface the
  // scheme serves instead of the embedded one: window tests point the
  // application at stand-ins of their own with these.
  std::optional<std::string> api_origin;
  std::shared_ptr<const AssetStore> assets;
  // The sign-in service's port instead of its fixed one. Only tests set it
  // (to 0, any free port): the fixed port belongs to the window a person
  // may have open while the tests run.
  std::optional<std::uint16_t> sign_in_port;
};

// The per-user application data folder: $XDG_DATA_HOME (when set to an
// absolute path) or ~/.local/share, joined with the application id.
// Fails with "unknown path" when there is no home folder either.
[[nodiscard]] Result<std::filesystem::path> application_data_dir();

class Shell {
 public:
  // Start-up up to the event loop: the empty web protocol root, fresh
  // runtime version handles, the cloud client state (failure: the text
  // "server client should be configured: " and the cause), the managed
  // states in order, and the application with its quit action.
  [[nodiscard]] static Result<std::unique_ptr<Shell>> create(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop until the user quits; the process exit status.
  int run();

  // Registers the application and opens the window (running the setup
  // step) without running the loop: the caller iterates the main context.
  // For tests and benchmarks. False when the registration failed.
  bool open_window();

  GtkApplication* application() const;
  const ShellContext& context() const;
  const std::shared_ptr<StateRegistry>& states() const;
  desktop_update::WebProtocolRoot protocol_root() const;
  base::RuntimeVersionState runtime_versions() const;
  // The setup step's failure, once it ran and failed.
  const std::optional<std::string>& setup_error() const;
  // The update root the setup step resolved (app data dir / "updates-v2").
  const std::optional<std::filesystem::path>& update_root() const;

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds the application with the command router attached to its window
// and runs it until the user quits; returns the exit status. `options`
// adds hooks of the caller's own (benchmarks).
int run_with(ShellOptions options);

// The program's entry: run_with the production options. The program takes
// no command-line arguments.
int run(int argc, char** argv);

}  // namespace norvelta::app
