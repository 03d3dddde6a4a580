#include "desktop_update/web_activation.h"

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "desktop_update/evaluation.h"
#include "desktop_update/policy_rules.h"

namespace norvelta::desktop_update {

namespace fs = std::filesystem;

namespace {

std::atomic<std::int64_t> g_ready_timeout_ms{kReadyTimeout.count()};

}  // namespace

std::chrono::milliseconds UpdateHost::ready_timeout_default() {
  return std::chrono::milliseconds(g_ready_timeout_ms.load(std::memory_order_relaxed));
}

void set_ready_timeout_for_test(std::chrono::milliseconds timeout) {
  g_ready_timeout_ms.store(timeout.count(), std::memory_order_relaxed);
}

void run_detached_after(std::chrono::milliseconds delay, std::function<void()> work) {
  std::thread([delay, work = std::move(work)] {
    std::this_thread::sleep_for(delay);
    work();
  }).detach();
}

Status activate_web_bundle(const std::shared_ptr<DesktopUpdateState>& state, const UpdateHost& host,
                           const WebRecord& record) {
  auto release = bundle_root(state->root(), record.release_id);
  if (!release) return fail(std::move(release).error());
  fs::path content = *release / "content";

  CurrentPointer pointer{2, std::string(running_shell_version()), record, false};
  if (auto written = write_json_atomic(state->fs(), state->root() / kCurrentPointerFile, pointer); !written) {
    return written;
  }

  std::optional<std::string> previous;
  {
    auto runtime = state->lock_runtime();
    if (!runtime) return fail(std::move(runtime).error());
    if ((*runtime)->current_pointer) previous = (*runtime)->current_pointer->current.release_id;
    (*runtime)->current_pointer = pointer;
    UpdateStatus& status = (*runtime)->status;
    status.state = "applying";
    status.progress.reset();
    status.web_sequence = record.sequence;
  }

  // From here on the runtime names the new bundle, so every failure rolls it
  // back to the built-in interface.
  auto switch_over = [&]() -> Status {
    if (auto set = state->protocol_root().set(content); !set) return set;
    state->runtime_version().set_web_sequence(record.sequence);
    if (previous && *previous != record.release_id) {
      // The scheme no longer serves the old release, so its files can go.
      auto old_release = bundle_root(state->root(), *previous);
      if (!old_release) return fail(std::move(old_release).error());
      if (auto removed = remove_directory_if_exists(state->fs(), *old_release); !removed) return removed;
    }
    if (!host.load_main_window) return fail(std::string(kMainWindowMissing));
    auto loaded = host.load_main_window(kEntryPageUrl);
    if (!loaded) return fail("failed to activate web bundle: " + loaded.error());
    switch (*loaded) {
      case MainWindowLoad::started: return {};
      case MainWindowLoad::no_main_window: return fail(std::string(kMainWindowMissing));
      case MainWindowLoad::invalid_url: return fail(std::string(kEntryPageUrlInvalid));
    }
    return {};
  };
  if (auto switched = switch_over(); !switched) {
    auto rolled = fail_web_activation(*state, record.release_id, kActivationFailedCode);
    if (!rolled) return fail(std::move(rolled).error());
    return switched;
  }

  std::weak_ptr<DesktopUpdateState> watched = state;
  UpdateHost later = host;
  auto run_after = host.run_after ? host.run_after : run_detached_after;
  run_after(host.ready_timeout, [watched, later = std::move(later), release_id = record.release_id] {
    activation_ready_watchdog(watched, later, release_id);
  });
  return {};
}

void activation_ready_watchdog(const std::weak_ptr<DesktopUpdateState>& state, const UpdateHost& host,
                               const std::string& release_id) {
  auto held = state.lock();
  if (!held) return;  // the application has gone
  WebRollback rolled = roll_back_web_activation(*held, release_id, kReadyTimeoutCode);
  if (!rolled.outcome) base::log_error("failed to reject unready Web update: " + rolled.outcome.error());
  // Once the runtime has let go of the release, the scheme serves the
  // built-in interface, whatever became of the release's files: the window
  // must show it now rather than stay on a page that never became ready.
  if (!rolled.released || !host.load_main_window) return;
  auto loaded = host.load_main_window(kEntryPageUrl);
  if (!loaded) {
    base::log_error("failed to open Web recovery UI: " + loaded.error());
  } else if (*loaded == MainWindowLoad::invalid_url) {
    base::log_error(std::string("failed to resolve Web recovery URL: ") + kEntryPageUrlInvalid);
  }
}

WebRollback roll_back_web_activation(DesktopUpdateState& state, std::string_view release_id, std::string_view code) {
  WebRollback rollback;
  {
    auto runtime = state.lock_runtime();
    if (!runtime) {
      rollback.outcome = fail(std::move(runtime).error());
      return rollback;
    }
    const auto& pointer = (*runtime)->current_pointer;
    if (!pointer || pointer->current.release_id != release_id || pointer->ready) return rollback;
    (*runtime)->current_pointer.reset();
    UpdateStatus& status = (*runtime)->status;
    status.state = "error";
    status.decision = "required-web";
    status.target_version = std::string(release_id);
    status.error_code = std::string(code);
    status.web_sequence = 1;
  }
  rollback.released = true;
  // The built-in interface and its sequence come back before any file is
  // touched, so a deletion that fails half-way never leaves the scheme
  // serving what is left of the rejected release, nor its sequence in the
  // cloud requests' headers. A scheme lock that cannot be taken does not
  // keep the files; its error is the answer once they are gone.
  Status cleared = state.protocol_root().set(std::nullopt);
  state.runtime_version().set_web_sequence(1);
  rollback.outcome = [&]() -> Status {
    if (auto removed = remove_file_if_exists(state.fs(), state.root() / kCurrentPointerFile); !removed) {
      return removed;
    }
    auto release = bundle_root(state.root(), release_id);
    if (!release) return fail(std::move(release).error());
    if (auto removed = remove_directory_if_exists(state.fs(), *release); !removed) return removed;
    return cleared;
  }();
  return rollback;
}

Result<bool> fail_web_activation(DesktopUpdateState& state, std::string_view release_id, std::string_view code) {
  WebRollback rollback = roll_back_web_activation(state, release_id, code);
  if (!rollback.outcome) return fail(std::move(rollback.outcome).error());
  return rollback.released;
}

Result<UpdateStatus> report_web_renderer_ready(DesktopUpdateState& state, std::string_view release_id) {
  if (auto valid = validate_release_id(release_id); !valid) return fail(std::move(valid).error());
  auto runtime = state.lock_runtime();
  if (!runtime) return fail(std::move(runtime).error());
  auto& current = (*runtime)->current_pointer;
  UpdateStatus& status = (*runtime)->status;
  if (!current) return status;
  if (current->current.release_id != release_id) return fail(std::string(kRendererReleaseMismatch));

  CurrentPointer ready = *current;
  ready.ready = true;
  // Written while the lock is held, so a watchdog cannot roll the bundle
  // back between the file and the runtime saying it is ready.
  if (auto written = write_json_atomic(state.fs(), state.root() / kCurrentPointerFile, ready); !written) {
    return fail(std::move(written).error());
  }
  current = ready;
  status.web_sequence = ready.current.sequence;

  const auto& policy = (*runtime)->verified_policy;
  if (!policy) {
    status.state = "idle";
    status.decision = "none";
    return status;
  }
  auto evaluation = evaluate_policy(*policy, ready.current.sequence);
  if (!evaluation) return fail(std::move(evaluation).error());
  status = status_from_evaluation(status, std::move(*evaluation), "available");
  return status;
}

}  // namespace norvelta::desktop_update
