#pragma once
// The update check: the body of `check_desktop_updates`. One call fetches
// the signed policy of this build's channel, verifies and evaluates it,
// records the outcome in the status and, for a web decision, downloads,
// verifies, unpacks and installs the bundle the policy names and activates
// it (web_activation.h). It never installs a shell.
//
// A policy that cannot be fetched or trusted is not an error: the status
// turns "local-only". Failures of the bundle install or its activation fail
// the call with the failing step's text and leave the code
// WEB_UPDATE_FAILED or WEB_UPDATE_ACTIVATION_FAILED in the status.
//
// The whole operation holds the state's operation lock, so checks and shell
// installations run strictly one after the other in arrival order; the
// runtime lock is only taken for the short status updates.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "desktop_update/bundle_store.h"
#include "desktop_update/desktop_update_state.h"
#include "desktop_update/policy.h"
#include "desktop_update/update_status.h"
#include "desktop_update/web_activation.h"

namespace norvelta::desktop_update {

// The policy document is read up to this many bytes.
inline constexpr std::size_t kPolicyLimit = 262144;
// The largest web bundle archive a policy may name.
inline constexpr std::uint64_t kMaxWebBundleBytes = 67108864;
// A bundle download fails once nothing has arrived for this long; there is
// no limit on the whole download, so a slow but steady line still succeeds.
inline constexpr std::chrono::milliseconds kWebDownloadStall{30000};
inline constexpr const char* kWebUpdateFailedCode = "WEB_UPDATE_FAILED";

struct WebDownloadOptions {
  std::chrono::milliseconds stall_timeout = kWebDownloadStall;
  base::http::LowSpeedLimit low_speed = kDownloadLowSpeed;
};

// The whole command: waits for the operation lock, checks and, for a web
// decision, installs and activates.
[[nodiscard]] Result<UpdateStatus> startup_update(const std::shared_ptr<DesktopUpdateState>& state,
                                                  const UpdateHost& host, const WebDownloadOptions& options = {});

// One policy request and its evaluation (the caller holds the operation
// lock). Without a configuration the status is answered untouched.
[[nodiscard]] Result<UpdateStatus> check(DesktopUpdateState& state);

// GET {origin}/v2/channels/{channel}/policy.json and its reading.
[[nodiscard]] Result<PolicyEnvelope> fetch_policy(DesktopUpdateState& state);

// Installs the web bundle of the stored verified policy and activates it.
[[nodiscard]] Result<UpdateStatus> install_and_activate_web(const std::shared_ptr<DesktopUpdateState>& state,
                                                            const UpdateHost& host,
                                                            const WebDownloadOptions& options = {});

// The verified download of `web`'s archive, then install_web_archive.
[[nodiscard]] Result<WebRecord> install_web_bundle(DesktopUpdateState& state, const WebPolicy& web,
                                                   const WebDownloadOptions& options = {});

// Stages verified archive bytes in a fresh "web-update-XXXXXX" folder of the
// update root (bundle.zip and the unpacked, audited content) and renames it
// to web/{releaseId}, replacing any earlier copy. Leaves no staging folder
// behind on failure.
[[nodiscard]] Result<WebRecord> install_web_archive(const std::filesystem::path& update_root, const WebPolicy& web,
                                                    std::string_view archive);
// The same through `fs` (tests stop it at any operation).
[[nodiscard]] Result<WebRecord> install_web_archive(base::Fs& fs, const std::filesystem::path& update_root,
                                                    const WebPolicy& web, std::string_view archive);

}  // namespace norvelta::desktop_update
