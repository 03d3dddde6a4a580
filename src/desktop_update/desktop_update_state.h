#pragma once
// DesktopUpdateState: the updater's one long-lived state object. The setup
// step creates it once with `initialize` (before the window loads its first
// page) and registers it as managed state; every update command reaches the
// updater through it.
//
// What it holds and how to use it:
//
//   config()            the compiled update configuration (origin, signing
//                       key id and public key, channel); none when this build
//                       has no update origin, in which case updates are off:
//                       the status says `enabled` false and a check must
//                       leave the status unchanged.
//   client()            the one HTTP client of every update request and
//                       download (user agent "norvelta-updater/<version>",
//                       5 s connect and 60 s total limits, proxies from the
//                       environment); null without a configuration. Update
//                       requests must set `follow_redirects = false` and add
//                       "cache-control: no-store" themselves.
//   root()              the update root, laid out as bundle_store.h says.
//   protocol_root()     the folder the norvelta-web scheme serves (shared).
//   runtime_version()   `web_sequence` and `policy_verified` (shared atomics).
//   fs()                the file system that activation and rollback write
//                       the pointer and delete releases through (tests stop
//                       or fail single operations of it).
//   operation_lock()    one update check or shell installation at a time:
//                       take it first and hold it across network and disk
//                       waits; later callers wait in arrival order.
//   lock_runtime()      short exclusive access to UpdateRuntime (verified
//                       policy, active pointer, status); never hold it while
//                       waiting for the operation lock, for the network or
//                       together with the protocol root's write lock. Fails
//                       with "desktop update state is poisoned" once a holder
//                       failed half-way.
//   status()            a copy of the status (the desktop_update_status
//                       command).
//   enter_local_only()  the fall-back when the policy is unreachable
//                       (POLICY_UNAVAILABLE) or untrusted (POLICY_INVALID).
//
// Start-up restore: a `current.json` marked ready whose values pass every
// rule is accepted only after its stored archive's size and SHA-256 match the
// pointer's own record and the archive has been unpacked afresh and audited;
// the scheme then serves that release's `content`. Any other pointer that
// reads is removed with its release folder (an unready one also sets the
// status to the readiness time-out); a file that does not read is left. A
// restore that fails for the system's reasons (full disk, descriptor limit,
// I/O error) removes nothing: the built-in interface serves this run and the
// bundle is restored at the next start.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/file_system.h"
#include "base/http.h"
#include "base/locks.h"
#include "base/result.h"
#include "base/runtime_version_state.h"
#include "desktop_update/bundle_store.h"
#include "desktop_update/policy.h"
#include "desktop_update/update_config.h"
#include "desktop_update/update_status.h"
#include "desktop_update/web_protocol_root.h"

namespace norvelta::desktop_update {

inline constexpr const char* kUpdateStatePoisoned = "desktop update state is poisoned";

// The mutable part of the update state, behind lock_runtime().
struct UpdateRuntime {
  std::optional<UpdatePolicy> verified_policy;   // the last policy that passed verification
  std::optional<CurrentPointer> current_pointer;  // the active bundle; none for the built-in interface
  UpdateStatus status;
};

// A mutual-exclusion lock that hands itself over in arrival order, for work
// that holds it across long waits (a check, a download, an installation).
class OperationLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class OperationLock;
    explicit Guard(OperationLock* lock) : lock_(lock) {}
    OperationLock* lock_;
  };

  // Blocks until every earlier caller has released the lock.
  Guard lock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// Exclusive access to UpdateRuntime; the lock is released with this object.
class RuntimeAccess {
 public:
  UpdateRuntime& operator*() const { return *runtime_; }
  UpdateRuntime* operator->() const { return runtime_; }

 private:
  friend class DesktopUpdateState;
  RuntimeAccess(base::PoisonableMutex::Guard guard, UpdateRuntime* runtime)
      : guard_(std::move(guard)), runtime_(runtime) {}
  base::PoisonableMutex::Guard guard_;
  UpdateRuntime* runtime_;
};

class DesktopUpdateState {
 public:
  // Creates the state with the compiled configuration (UpdateConfig::
  // compiled). Errors stop start-up: the configuration's texts, "failed to
  // create update client: {e}", "failed to create update directory: {e}",
  // the text of bundle_content_root and "web update protocol lock is
  // poisoned".
  [[nodiscard]] static Result<std::shared_ptr<DesktopUpdateState>> initialize(
      std::filesystem::path root, WebProtocolRoot protocol_root, base::RuntimeVersionState runtime_version);
  // The same with a given configuration (tests, and builds that make their
  // own); none means updates are off. `fsys` is kept for activation and
  // rollback (it must outlive the state).
  [[nodiscard]] static Result<std::shared_ptr<DesktopUpdateState>> initialize_with(
      std::filesystem::path root, WebProtocolRoot protocol_root, base::RuntimeVersionState runtime_version,
      std::optional<UpdateConfig> config, base::Fs& fsys = base::real_fs());

  const std::optional<UpdateConfig>& config() const { return config_; }
  const std::shared_ptr<base::http::Client>& client() const { return client_; }
  const std::filesystem::path& root() const { return root_; }
  const WebProtocolRoot& protocol_root() const { return protocol_root_; }
  const base::RuntimeVersionState& runtime_version() const { return runtime_version_; }
  base::Fs& fs() const { return *fs_; }
  OperationLock& operation_lock() { return operation_lock_; }

  [[nodiscard]] Result<RuntimeAccess> lock_runtime();
  [[nodiscard]] Result<UpdateStatus> status();
  // Clears `policy_verified` (before taking the lock), drops the verified
  // policy and sets the status to "local-only" with `code` and a fresh
  // `lastCheckedAt`; the active bundle is left as it is. The detail is the
  // text of the failure that led here.
  [[nodiscard]] Result<UpdateStatus> enter_local_only(std::string_view code, std::string_view detail);

  // Test hook: poisons the runtime lock as a failed holder would.
  void poison_runtime_for_test() { runtime_mutex_.poison_for_test(); }

 private:
  DesktopUpdateState() = default;

  std::shared_ptr<base::http::Client> client_;
  std::optional<UpdateConfig> config_;
  std::filesystem::path root_;
  WebProtocolRoot protocol_root_;
  base::RuntimeVersionState runtime_version_;
  base::Fs* fs_ = nullptr;
  OperationLock operation_lock_;
  base::PoisonableMutex runtime_mutex_;
  UpdateRuntime runtime_;
};

// Checks the stored bundle of `record` (size, SHA-256 of bundle.zip) and
// rebuilds its `content` folder from the archive through a fresh
// "web-restore-" folder, extraction and audit. Returns the failing step's
// text; the temporary folder is removed on failure.
[[nodiscard]] Status restore_verified_web_bundle(const std::filesystem::path& update_root, const WebRecord& record);

// A failed restore: its text, and whether the failure was the system's
// (full disk, descriptor limit, I/O error) rather than evidence against the
// stored bundle (a missing or altered archive, a broken archive rule, a
// failed audit).
struct RestoreFailure {
  std::string text;
  bool transient = false;
};
[[nodiscard]] std::expected<void, RestoreFailure> restore_stored_web_bundle(const std::filesystem::path& update_root,
                                                                            const WebRecord& record);

// The HTTP client settings of update requests.
base::http::ClientOptions update_client_options();

// Bundle and installer downloads have no limit on their whole length (a
// slow line is fine), but one that averages under 1 KiB/s for 30 s is given
// up: a server that trickles a byte now and then would otherwise hold the
// check, and the operation lock, for as long as it likes.
inline constexpr base::http::LowSpeedLimit kDownloadLowSpeed{1024, std::chrono::seconds(30)};

}  // namespace norvelta::desktop_update
