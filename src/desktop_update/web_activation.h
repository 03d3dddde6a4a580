#pragma once
// Switching the window to a freshly installed web bundle, and keeping it
// only once the bundle's interface has proved that it starts.
//
// Activation records the bundle as active but not ready (current.json and
// the runtime's pointer), points the norvelta-web scheme at its content
// folder, sets the web sequence and loads the entry page again. The new
// interface then calls report_web_renderer_ready with the release id built
// into it, which marks the bundle ready on disk and in memory. A watchdog
// started by activation rolls the bundle back to the built-in interface when
// that report has not come in time; a failed activation rolls back the same
// way. A bundle that reported ready is never rolled back.
//
// The runtime lock decides every race between the report and the watchdog,
// and it is never held together with the scheme root's lock.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop_update/bundle_store.h"
#include "desktop_update/desktop_update_state.h"
#include "desktop_update/update_status.h"

namespace norvelta::desktop_update {

inline constexpr std::string_view kEntryPageUrl = "norvelta-web://localhost/index.html";
inline constexpr std::chrono::milliseconds kReadyTimeout{30000};
inline constexpr const char* kMainWindowMissing = "main window is unavailable";
inline constexpr const char* kEntryPageUrlInvalid = "web bundle URL is invalid";
inline constexpr const char* kRendererReleaseMismatch = "renderer release does not match the active Web bundle";
inline constexpr const char* kActivationFailedCode = "WEB_UPDATE_ACTIVATION_FAILED";
inline constexpr const char* kReadyTimeoutCode = "WEB_UPDATE_READY_TIMEOUT";

// How a request to load a page in the main window ended.
enum class MainWindowLoad { started, no_main_window, invalid_url };

// What the updater needs of the running application. Copies are cheap and
// may outlive the caller (the watchdog keeps one).
struct UpdateHost {
  // Loads `url` into the web view of the window "main" from the main thread
  // and answers once the load has begun (callable from any thread). The
  // error is the window system's own description of a failure.
  std::function<Result<MainWindowLoad>(std::string_view url)> load_main_window;
  // Runs `work` once after `delay`, on a thread of its own choosing, never
  // the caller's and never cancelled.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> work)> run_after;
  // How long a new bundle has to report ready.
  std::chrono::milliseconds ready_timeout = ready_timeout_default();

  // kReadyTimeout, unless a test set another time for the whole process.
  static std::chrono::milliseconds ready_timeout_default();
};

// Test hook: the readiness time of every UpdateHost made afterwards (the
// end-to-end tests start the real window and cannot wait half a minute).
void set_ready_timeout_for_test(std::chrono::milliseconds timeout);

// A run_after for production: a detached thread that sleeps, then works.
void run_detached_after(std::chrono::milliseconds delay, std::function<void()> work);

// Makes the installed bundle of `record` the active, not yet ready one and
// reloads the main window from it; starts the readiness watchdog. Failures
// before the runtime changed leave everything as it was; later ones roll
// back (the rollback's own error wins when it fails too).
[[nodiscard]] Status activate_web_bundle(const std::shared_ptr<DesktopUpdateState>& state, const UpdateHost& host,
                                         const WebRecord& record);

// The watchdog's work once its time is up: rolls `release_id` back when it
// is still active and unready, then loads the built-in interface, also when
// a deletion of the rollback failed (the scheme serves the built-in
// interface already). Failures are logged; nothing is reported to the
// interface.
void activation_ready_watchdog(const std::weak_ptr<DesktopUpdateState>& state, const UpdateHost& host,
                               const std::string& release_id);

// What a rollback did: whether the runtime let go of the release (the
// status shows the rollback, the web sequence is 1 and the scheme serves the
// built-in interface again unless its own lock failed), and the first step
// that failed, if any. The runtime may have let go although a later step
// (a deletion) failed.
struct WebRollback {
  bool released = false;
  Status outcome;
};

// Rolls the active, unready bundle `release_id` back to the built-in
// interface and records `code` in the status. Nothing is released when
// there is nothing to roll back (another or no bundle is active, or it
// reported ready) or the runtime lock fails. The scheme and the web
// sequence return to the built-in interface before current.json and the
// release folder are deleted, so a failed deletion (its text is the
// outcome) leaves files, never a half-deleted interface.
[[nodiscard]] WebRollback roll_back_web_activation(DesktopUpdateState& state, std::string_view release_id,
                                                   std::string_view code);

// The same, answering whether a rollback took place, or the text of the
// first failed step.
[[nodiscard]] Result<bool> fail_web_activation(DesktopUpdateState& state, std::string_view release_id,
                                               std::string_view code);

// The body of report_web_renderer_ready: marks the active bundle ready when
// `release_id` names it and evaluates the stored policy again.
[[nodiscard]] Result<UpdateStatus> report_web_renderer_ready(DesktopUpdateState& state, std::string_view release_id);

}  // namespace norvelta::desktop_update
