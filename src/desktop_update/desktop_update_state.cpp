#include "desktop_update/desktop_update_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/env.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/log.h"
#include "desktop_update/policy_rules.h"
#include "desktop_update/update_settings.h"
#include "desktop_update/web_archive.h"
#include "norvelta/build_config.h"

namespace norvelta::desktop_update {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxSequence = (std::uint64_t{1} << 53) - 1;
constexpr std::uint64_t kMaxCompressedSize = 67108864;
constexpr std::size_t kHashChunk = 65536;

bool lower_hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The stored pointer, or none when it is missing, unreadable, too large or
// not a strict pointer. Such a file is left where it is.
std::optional<CurrentPointer> read_stored_pointer(const fs::path& root) {
  auto bytes = base::read_regular_file(root / kCurrentPointerFile, kCurrentPointerLimit);
  if (!bytes || bytes->size() > kCurrentPointerLimit) return std::nullopt;
  auto pointer = read_current_pointer(*bytes);
  if (!pointer) return std::nullopt;
  return std::move(*pointer);
}

enum class Restore { restored, rejected, deferred };

// Whether a pointer that reads is restored: every value rule, then the
// stored archive itself. A restore that the system could not carry out (a
// full disk, the descriptor limit, an I/O error) is deferred: it proves
// nothing against a bundle that was confirmed, so the bundle waits for the
// next start.
Restore restore_pointer(const fs::path& root, const CurrentPointer& pointer) {
  const WebRecord& current = pointer.current;
  bool valid = pointer.ready && pointer.schema_version == 2 && pointer.shell_version == running_shell_version() &&
               current.sequence >= 1 && current.sequence <= kMaxSequence && validate_release_id(current.release_id) &&
               lower_hex_64(current.sha256) && current.compressed_size >= 1 &&
               current.compressed_size <= kMaxCompressedSize;
  if (!valid) return Restore::rejected;
  auto restored = restore_stored_web_bundle(root, current);
  if (restored) return Restore::restored;
  return restored.error().transient ? Restore::deferred : Restore::rejected;
}

UpdateStatus initial_status(bool configured, std::uint64_t web_sequence) {
  UpdateStatus status = not_configured_status(web_sequence);
  status.enabled = configured;
  return status;
}

}  // namespace

OperationLock::Guard OperationLock::lock() {
  std::unique_lock hold(mutex_);
  std::uint64_t ticket = next_ticket_++;
  turn_.wait(hold, [&] { return serving_ == ticket; });
  return Guard(this);
}

OperationLock::Guard::~Guard() {
  if (!lock_) return;
  {
    std::lock_guard hold(lock_->mutex_);
    ++lock_->serving_;
  }
  lock_->turn_.notify_all();
}

base::http::ClientOptions update_client_options() {
  base::http::ClientOptions options;
  options.user_agent = "norvelta-updater/" + std::string(running_shell_version());
  options.connect_timeout = std::chrono::seconds(5);
  options.total_timeout = std::chrono::seconds(60);
  options.proxies = base::http::ProxySettings::from_environment(base::environment());
  // Only a build whose profile names a CA of its own (the test profile:
  // the development CA of the update stand-in) replaces the system's store.
  options.tls_roots_pem = std::string(settings::ca_pem());
  return options;
}

Status restore_verified_web_bundle(const fs::path& update_root, const WebRecord& record) {
  auto restored = restore_stored_web_bundle(update_root, record);
  if (!restored) return fail(std::move(restored).error().text);
  return {};
}

std::expected<void, RestoreFailure> restore_stored_web_bundle(const fs::path& update_root, const WebRecord& record) {
  // Evidence against the stored bundle, or a failure of the system that
  // says nothing about it.
  auto evidence = [](std::string text) { return std::unexpected(RestoreFailure{std::move(text), false}); };
  auto transient = [](std::string text) { return std::unexpected(RestoreFailure{std::move(text), true}); };

  auto release = bundle_root(update_root, record.release_id);
  if (!release) return evidence(std::move(release).error());
  fs::path archive = *release / "bundle.zip";
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0) {
    int err = errno;
    std::string text = "failed to inspect Web archive: " + base::os_error_text(err);
    // An archive that is gone leaves nothing to restore, now or later.
    if (err == ENOENT || err == ENOTDIR) return evidence(std::move(text));
    return transient(std::move(text));
  }
  if (static_cast<std::uint64_t>(st.st_size) != record.compressed_size) {
    return evidence("stored Web archive size does not match policy");
  }
  // Opened without blocking and only as a regular file, so a FIFO planted
  // in its place cannot hold start-up.
  auto file = base::open_regular(archive);
  if (!file) {
    std::string text = "failed to open stored Web archive: " + file.error();
    if (!S_ISREG(st.st_mode)) return evidence(std::move(text));
    return transient(std::move(text));
  }
  base::Sha256 digest;
  std::string buffer(kHashChunk, '\0');
  while (true) {
    ssize_t n = ::read(file->fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return transient("failed to verify stored Web archive: " + base::os_error_text(errno));
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  if (digest.finish_hex() != record.sha256) return evidence("stored Web archive SHA-256 does not match policy");

  fs::path staging;
  int made = -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    staging = *release / ("web-restore-" + base::random_suffix());
    made = ::mkdir(staging.c_str(), 0777);
    if (made == 0 || errno != EEXIST) break;
  }
  if (made != 0) return transient("failed to create Web restore directory: " + base::os_error_text(errno));

  auto finish = [&]() -> std::expected<void, RestoreFailure> {
    // Unpacked from the descriptor that was hashed, not from the path
    // again, so the files served are the ones whose digest was checked.
    fs::path hashed = "/proc/self/fd/" + std::to_string(file->fd.get());
    ArchiveFailure why = ArchiveFailure::broken_rule;
    auto unpacked = extract_web_archive(hashed, staging, {}, &why);
    if (unpacked) unpacked = audit_web_root(staging, {}, &why);
    if (!unpacked) {
      std::string text = std::move(unpacked).error();
      return why == ArchiveFailure::system ? transient(std::move(text)) : evidence(std::move(text));
    }
    fs::path content = *release / "content";
    if (auto status = remove_directory_if_exists(content); !status) return transient(std::move(status).error());
    if (::rename(staging.c_str(), content.c_str()) != 0) {
      return transient("failed to restore verified Web bundle: " + base::os_error_text(errno));
    }
    return {};
  };
  auto status = finish();
  if (!status) {
    // The archive's descriptor goes first: short of descriptors, the
    // removal needs it.
    file->fd = base::UniqueFd();
    (void)base::remove_tree(staging);
  }
  return status;
}

Result<std::shared_ptr<DesktopUpdateState>> DesktopUpdateState::initialize(fs::path root, WebProtocolRoot protocol_root,
                                                                           base::RuntimeVersionState runtime_version) {
  auto config = UpdateConfig::compiled();
  if (!config) return fail(std::move(config).error());
  return initialize_with(std::move(root), std::move(protocol_root), std::move(runtime_version), std::move(*config));
}

Result<std::shared_ptr<DesktopUpdateState>> DesktopUpdateState::initialize_with(
    fs::path root, WebProtocolRoot protocol_root, base::RuntimeVersionState runtime_version,
    std::optional<UpdateConfig> config, base::Fs& fsys) {
  std::shared_ptr<base::http::Client> client;
  if (config) {
    auto made = base::http::Client::create(update_client_options());
    if (!made) return fail("failed to create update client: " + made.error());
    client = std::move(*made);
  }

  std::error_code ec;
  fs::create_directories(root / "web", ec);
  if (ec) return fail("failed to create update directory: " + base::os_error_text(ec.value()));

  std::optional<CurrentPointer> restored;
  bool unready = false;
  std::string unready_release;
  if (auto pointer = read_stored_pointer(root)) {
    // A deferred restore changes nothing: the built-in interface serves this
    // run, and pointer and bundle stay for the next start.
    Restore outcome = restore_pointer(root, *pointer);
    if (outcome == Restore::restored) {
      auto content = bundle_content_root(root, pointer->current.release_id);
      if (!content) return fail(std::move(content).error());
      if (auto status = protocol_root.set(*content); !status) return fail(std::move(status).error());
      runtime_version.set_web_sequence(pointer->current.sequence);
      restored = std::move(*pointer);
    } else if (outcome == Restore::rejected) {
      unready = !pointer->ready;
      unready_release = pointer->current.release_id;
      // A rejected pointer goes with its release folder, but a folder is
      // only named from an id that passes the release id rule, so a crafted
      // id can never point the removal outside `web`.
      if (auto release = bundle_root(root, pointer->current.release_id)) (void)remove_directory_if_exists(*release);
      (void)remove_file_if_exists(root / kCurrentPointerFile);
    }
  }
  runtime_version.set_policy_verified(false);

  UpdateStatus status = initial_status(config.has_value(), runtime_version.web_sequence());
  if (unready) {
    // The bundle never confirmed that its interface loaded: treated like one
    // that missed the readiness watchdog.
    status.state = "error";
    status.decision = "required-web";
    status.target_version = std::move(unready_release);
    status.error_code = "WEB_UPDATE_READY_TIMEOUT";
  }

  std::shared_ptr<DesktopUpdateState> state(new DesktopUpdateState());
  state->client_ = std::move(client);
  state->config_ = std::move(config);
  state->root_ = std::move(root);
  state->protocol_root_ = std::move(protocol_root);
  state->runtime_version_ = std::move(runtime_version);
  state->fs_ = &fsys;
  state->runtime_.current_pointer = std::move(restored);
  state->runtime_.status = std::move(status);
  return state;
}

Result<RuntimeAccess> DesktopUpdateState::lock_runtime() {
  auto guard = runtime_mutex_.lock();
  if (guard.poisoned()) return fail(std::string(kUpdateStatePoisoned));
  return RuntimeAccess(std::move(guard), &runtime_);
}

Result<UpdateStatus> DesktopUpdateState::status() {
  auto runtime = lock_runtime();
  if (!runtime) return fail(std::move(runtime).error());
  return (*runtime)->status;
}

Result<UpdateStatus> DesktopUpdateState::enter_local_only(std::string_view code, std::string_view detail) {
  base::log_warning("desktop update policy rejected: " + std::string(detail));
  runtime_version_.set_policy_verified(false);
  auto runtime = lock_runtime();
  if (!runtime) return fail(std::move(runtime).error());
  (*runtime)->verified_policy.reset();
  UpdateStatus& status = (*runtime)->status;
  status.state = "local-only";
  status.decision = "local-only";
  status.target_version.reset();
  status.release_notes.reset();
  status.progress.reset();
  status.last_checked_at = now_utc_string();
  status.error_code = std::string(code);
  return status;
}

}  // namespace norvelta::desktop_update
