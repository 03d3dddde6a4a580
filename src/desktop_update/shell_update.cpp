#include "desktop_update/shell_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/file_system.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/http_status.h"
#include "base/process.h"
#include "base/url.h"
#include "desktop_update/bundle_store.h"
#include "desktop_update/desktop_update_state.h"
#include "desktop_update/evaluation.h"
#include "desktop_update/policy_rules.h"
#include "platform/normal_priority.h"

namespace norvelta::desktop_update {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoShellUpdate = "no Shell update is available";
constexpr const char* kNoVerifiedPolicy = "no verified update policy is available";

std::string status_payload(const UpdateStatus& status) {
  // The status holds only texts that came from verified JSON, but a payload
  // must never throw on its way to the page.
  return nlohmann::ordered_json(status).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Records a failed attempt: state "error" with `code`; `clear_progress`
// removes the download's progress.
Status record_failure(DesktopUpdateState& state, std::string_view code, bool clear_progress) {
  auto runtime = state.lock_runtime();
  if (!runtime) return fail(runtime.error());
  UpdateStatus& status = (*runtime)->status;
  status.state = "error";
  if (clear_progress) status.progress.reset();
  status.error_code = std::string(code);
  return {};
}

}  // namespace

Result<fs::path> download_shell_artifact_to(const base::http::Client& client, const fs::path& folder,
                                            const ShellArtifact& artifact, const ShellDownloadProgress& progress,
                                            std::chrono::milliseconds stall_timeout,
                                            base::http::LowSpeedLimit low_speed) {
  if (auto valid = validate_shell_artifact(kCurrentPlatform, artifact, artifact.version); !valid) {
    return fail(std::move(valid).error());
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("failed to create Shell download directory: " + base::os_error_text(ec.value()));

  base::http::Request request;
  request.url = artifact.download_url;
  request.headers.push_back({"cache-control", "no-store"});
  request.follow_redirects = false;
  // Stall and low-speed limits in place of the client's total limit: an
  // installer of a few hundred megabytes may take minutes on a slow line.
  request.total_timeout = std::chrono::milliseconds(0);
  request.stall_timeout = stall_timeout;
  request.low_speed = low_speed;
  auto response = client.send(request);
  if (!response) return fail("Shell artifact request failed: " + response.error().detail);

  int code = response->status();
  if (code < 200 || code > 299) return fail("Shell artifact request failed with HTTP " + base::http::status_text(code));

  // The answer must come from exactly the address the policy signed.
  auto answered = base::parse_url(response->effective_url());
  if (!answered) return fail(std::string("update URL is invalid"));
  std::string answered_text = answered->href();
  if (auto valid = validate_https_url(answered_text); !valid) return fail(std::move(valid).error());
  if (answered_text != artifact.download_url)
    return fail(std::string("Shell artifact response URL does not match policy"));

  if (auto length = response->content_length(); length && *length != artifact.size) {
    return fail(std::string("Shell artifact Content-Length does not match policy"));
  }

  // The installer while it downloads: a new file of its own in the download
  // folder, deleted again unless it was published under its final name.
  base::DurableFile file;
  if (int err = base::DurableFile::create(base::real_fs(), folder, file)) {
    return fail("failed to create Shell download file: " + base::os_error_text(err));
  }

  base::Sha256 digest;
  std::uint64_t received = 0;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return fail("failed to read Shell artifact: " + chunk.error().detail);
    if (chunk->empty()) break;
    if (chunk->size() > std::numeric_limits<std::uint64_t>::max() - received) {
      return fail(std::string("Shell artifact size overflowed"));
    }
    received += chunk->size();
    // The piece that would pass either limit is neither written nor hashed.
    if (received > kMaxShellArtifactBytes || received > artifact.size) {
      return fail(std::string("Shell artifact exceeds the policy size"));
    }
    if (int err = file.write(*chunk); err != 0) {
      return fail("failed to write Shell artifact: " + base::os_error_text(err));
    }
    digest.update(*chunk);
    if (progress) {
      if (auto reported = progress(received, artifact.size); !reported) return fail(std::move(reported).error());
    }
  }
  if (received != artifact.size) return fail(std::string("Shell artifact size does not match policy"));
  if (digest.finish_hex() != artifact.sha256) return fail(std::string("Shell artifact SHA-256 does not match policy"));

  if (int err = file.flush(); err != 0) return fail("failed to sync Shell artifact: " + base::os_error_text(err));
  fs::path target = folder / artifact.file_name;
  if (auto removed = remove_file_if_exists(target); !removed) return fail(std::move(removed).error());
  if (auto failed = file.publish(target)) {
    return fail("failed to publish Shell artifact: " + base::os_error_text(failed.code));
  }
  // Once renamed, the verified installer is saved: a failed folder flush
  // only means the rename may not survive a power loss.
  flush_published(folder, "Shell installer");
  return target;
}

Result<fs::path> download_shell_artifact(DesktopUpdateState& state, const ShellUpdateHost& host,
                                         const ShellArtifact& artifact) {
  const auto& client = state.client();
  // Only a configured updater holds a verified policy, so the client is
  // always there by now; a missing one is still not worth a crash.
  if (!client) return fail(std::string(kNoVerifiedPolicy));
  fs::path folder = state.root() / "shell" / artifact.version;
  auto report = [&state, &host](std::uint64_t received, std::uint64_t total) -> Status {
    UpdateStatus copy;
    {
      auto runtime = state.lock_runtime();
      if (!runtime) return fail(runtime.error());
      (*runtime)->status.progress = UpdateProgress{received, total};
      copy = (*runtime)->status;
    }
    // The page may be loading or gone; the download goes on regardless.
    if (host.emit) {
      try {
        host.emit(kUpdateStatusEvent, status_payload(copy));
      } catch (...) {
      }
    }
    return {};
  };
  return download_shell_artifact_to(*client, folder, artifact, report, host.stall_timeout, host.low_speed);
}

Result<UpdateStatus> install_shell_update(DesktopUpdateState& state, const ShellUpdateHost& host) {
  auto operation = state.operation_lock().lock();

  ShellArtifact artifact;
  {
    auto runtime = state.lock_runtime();
    if (!runtime) return fail(runtime.error());
    UpdateStatus& status = (*runtime)->status;
    bool shell_decision = status.decision == "optional-shell" || status.decision == "required-shell";
    bool idle = status.state == "available" || status.state == "error";
    if (!shell_decision || !idle) return fail(std::string(kNoShellUpdate));
    if (!(*runtime)->verified_policy) return fail(std::string(kNoVerifiedPolicy));
    auto found = shell_artifact_for_current_platform(*(*runtime)->verified_policy);
    if (!found) return fail(std::move(found).error());
    // A copy: a check that replaces the policy later cannot change a
    // running download.
    artifact = **found;
    status.state = "downloading";
    status.progress = UpdateProgress{0, artifact.size};
    status.error_code.reset();
  }

  auto installer = download_shell_artifact(state, host, artifact);
  if (!installer) {
    if (auto recorded = record_failure(state, kShellUpdateFailed, true); !recorded) return fail(recorded.error());
    return fail(std::move(installer).error());
  }
  {
    auto runtime = state.lock_runtime();
    if (!runtime) return fail(runtime.error());
    (*runtime)->status.state = "applying";
    (*runtime)->status.progress.reset();
  }

  Status launched = host.launch ? host.launch(*installer) : launch_shell_installer(*installer);
  if (!launched) {
    // The installer stays on disk; the next attempt downloads it afresh.
    if (auto recorded = record_failure(state, kShellInstallerLaunchFailed, false); !recorded) {
      return fail(recorded.error());
    }
    return fail("failed to launch Shell installer: " + launched.error());
  }

  auto result = state.status();
  if (!result) return fail(result.error());
  if (host.quit) host.quit();
  return result;
}

Status launch_shell_installer(const fs::path& installer) {
  // The download saved the installer readable by its owner only; starting
  // it needs the execute bit, and nobody else needs any access.
  if (::chmod(installer.c_str(), 0700) != 0) return fail(base::os_error_text(errno));
  // The installer replaces the program while the program ends: it runs in a
  // session of its own, and at normal priority whichever pool thread asks.
  std::vector<std::string> argv{installer.string()};
  return platform::at_normal_priority([&argv] { return base::spawn_detached(argv); });
}

ShellUpdateHost shell_update_host(std::function<void(std::string_view, std::string)> emit, std::function<void()> quit) {
  ShellUpdateHost host;
  host.emit = std::move(emit);
  host.launch = launch_shell_installer;
  host.quit = std::move(quit);
  return host;
}

}  // namespace norvelta::desktop_update
