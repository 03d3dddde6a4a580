#pragma once
// The shell installer update: the desktop program is never patched in
// place. When the last update check found a newer shell ("optional-shell" or
// "required-shell"), `install_shell_update` downloads the installer that the
// verified policy names for this platform (the `linux-x64` AppImage), checks
// it against the policy while it arrives, keeps it in
// `{root}/shell/{version}/{fileName}`, marks it executable for its owner,
// starts it and asks the application to end, so that the installer can
// replace the program.
//
// While the installer downloads, the status is pushed to the page with the
// event "norvelta://desktop-update-status" after every piece of the body;
// this is the only place that sends the event. The page learns the start,
// the end and the failures from the command's answer, never from the event.
//
// Locks: the operation lock is held for the whole command (network and disk
// included), the runtime lock only for the short status updates, and the
// event is sent after the runtime lock is released.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/result.h"
#include "desktop_update/desktop_update_state.h"
#include "desktop_update/policy.h"
#include "desktop_update/update_status.h"

namespace norvelta::desktop_update {

inline constexpr std::string_view kUpdateStatusEvent = "norvelta://desktop-update-status";
inline constexpr std::string_view kShellUpdateFailed = "SHELL_UPDATE_FAILED";
inline constexpr std::string_view kShellInstallerLaunchFailed = "SHELL_INSTALLER_LAUNCH_FAILED";
// The largest installer any policy may name; a body beyond it is refused
// whatever the policy says.
inline constexpr std::uint64_t kMaxShellArtifactBytes = 536870912;
// An installer download fails once nothing has arrived for this long. There
// is no limit on the whole download: a large installer over a slow line is
// still a healthy download as long as bytes keep coming.
inline constexpr std::chrono::milliseconds kShellDownloadStall{30000};

// Called after every piece of the body with the bytes received so far and
// the policy's size; an error ends the download with its text.
using ShellDownloadProgress = std::function<Status(std::uint64_t received, std::uint64_t total)>;

// What the command needs of the running application.
struct ShellUpdateHost {
  // Sends an event to the page (name, payload as JSON text); failures are
  // the host's to swallow. May be empty.
  std::function<void(std::string_view event, std::string payload_json)> emit;
  // Starts the saved installer; the error is the reason it could not be
  // started. launch_shell_installer in production.
  std::function<Status(const std::filesystem::path& installer)> launch;
  // Asks the application to end with exit status 0; the event loop ends
  // after the command has answered.
  std::function<void()> quit;
  // The stall time-out and the low-speed limit of the download (tests
  // shorten them).
  std::chrono::milliseconds stall_timeout = kShellDownloadStall;
  base::http::LowSpeedLimit low_speed = kDownloadLowSpeed;
};

// The command: downloads, verifies, saves and starts the installer, then
// asks the application to end. Answers the status (state "applying"), or
// "no Shell update is available", "no verified update policy is available",
// the platform's missing-installer text, "desktop update state is poisoned",
// the failing download step's text (the status then holds
// SHELL_UPDATE_FAILED) or "failed to launch Shell installer: {e}" (the
// status then holds SHELL_INSTALLER_LAUNCH_FAILED).
[[nodiscard]] Result<UpdateStatus> install_shell_update(DesktopUpdateState& state, const ShellUpdateHost& host);

// Downloads `artifact` into `{root}/shell/{version}`, recording the progress
// in the status and sending the status event after every piece. Answers the
// saved installer's path.
[[nodiscard]] Result<std::filesystem::path> download_shell_artifact(DesktopUpdateState& state,
                                                                    const ShellUpdateHost& host,
                                                                    const ShellArtifact& artifact);

// The verified download itself: checks the artifact's form, sends one GET
// (no redirect followed, "cache-control: no-store"), checks the status, the
// answer's address and its declared length, then streams the body into a
// new ".tmpXXXXXX" file (0600) of `folder`, counting and hashing each piece
// before it is written. Only a body of exactly the policy's size and digest
// is flushed and renamed to `{folder}/{fileName}` (replacing an earlier
// copy); every failure before that deletes the temporary file.
[[nodiscard]] Result<std::filesystem::path> download_shell_artifact_to(
    const base::http::Client& client, const std::filesystem::path& folder, const ShellArtifact& artifact,
    const ShellDownloadProgress& progress, std::chrono::milliseconds stall_timeout = kShellDownloadStall,
    base::http::LowSpeedLimit low_speed = kDownloadLowSpeed);

// Marks the installer executable for its owner only (0700) and starts it
// detached, in a session of its own and at the application's normal
// priority, so that it outlives the application. The error is the
// operating-system text of the step that failed.
[[nodiscard]] Status launch_shell_installer(const std::filesystem::path& installer);

// The host of the running application: `emit` and `quit` as given, the
// production launcher.
ShellUpdateHost shell_update_host(std::function<void(std::string_view, std::string)> emit, std::function<void()> quit);

}  // namespace norvelta::desktop_update
