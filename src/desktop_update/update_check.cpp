#include "desktop_update/update_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/file_system.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/http.h"
#include "base/http_status.h"
#include "base/url.h"
#include "desktop_update/evaluation.h"
#include "desktop_update/policy_rules.h"
#include "desktop_update/web_archive.h"

namespace norvelta::desktop_update {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPolicyTooLarge = "update policy is too large";

bool is_web_decision(std::string_view decision) { return decision == "optional-web" || decision == "required-web"; }

bool is_success(int status) { return status >= 200 && status <= 299; }

base::http::Request update_request(std::string url) {
  base::http::Request request;
  request.url = std::move(url);
  request.headers = {{"Cache-Control", "no-store"}};
  request.follow_redirects = false;
  return request;
}

// Steps inside a created staging folder; the caller removes the folder when
// one fails.
Status fill_staging(base::Fs& fsys, const fs::path& update_root, const WebPolicy& web, std::string_view archive,
                    const fs::path& staging) {
  fs::path bundle = staging / "bundle.zip";
  {
    base::UniqueFd file;
    if (int err = fsys.create_new(AT_FDCWD, bundle.c_str(), 0644, file)) {
      return fail(base::os_error_with("failed to stage web bundle: ", err));
    }
    if (int err = fsys.write_all(file.get(), archive); err != 0) {
      return fail(base::os_error_with("failed to stage web bundle: ", err));
    }
    if (int err = fsys.sync(file.get())) return fail(base::os_error_with("failed to sync web bundle: ", err));
  }

  fs::path content = staging / "content";
  if (int err = fsys.make_dir(AT_FDCWD, content.c_str(), 0777)) {
    return fail(base::os_error_with("failed to create extraction directory: ", err));
  }
  if (auto extracted = extract_web_archive(bundle, content); !extracted) return extracted;
  if (auto audited = audit_web_root(content); !audited) return audited;

  auto target = bundle_root(update_root, web.release_id);
  if (!target) return fail(std::move(target).error());
  // An installed copy of the same release is never reused: the fresh,
  // verified download replaces it. The two trade places in one step, so a
  // crash never leaves the release without its folder (the pointer may name
  // it); the old copy then goes with the staging folder.
  struct stat st {};
  if (int err = fsys.stat_at(AT_FDCWD, target->c_str(), st); err == 0) {
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return fail(base::os_error_with("failed to replace Web bundle: ", ENOTDIR));
    }
    int exchanged = fsys.rename_exchange(AT_FDCWD, staging.c_str(), AT_FDCWD, target->c_str());
    if (exchanged == 0) {
      (void)base::sync_folder(fsys, target->parent_path());
      return {};
    }
    if (exchanged != EINVAL && exchanged != ENOSYS) {
      return fail(base::os_error_with("failed to install web bundle: ", exchanged));
    }
    if (auto removed = base::remove_tree(*target); !removed)
      return fail("failed to replace Web bundle: " + removed.error());
  } else if (err != ENOENT) {
    return fail(base::os_error_with("failed to replace Web bundle: ", err));
  }
  if (int err = fsys.rename(AT_FDCWD, staging.c_str(), AT_FDCWD, target->c_str())) {
    return fail(base::os_error_with("failed to install web bundle: ", err));
  }
  (void)base::sync_folder(fsys, target->parent_path());
  return {};
}

}  // namespace

Result<UpdateStatus> startup_update(const std::shared_ptr<DesktopUpdateState>& state, const UpdateHost& host,
                                    const WebDownloadOptions& options) {
  auto operation = state->operation_lock().lock();
  auto checked = check(*state);
  if (!checked) return checked;
  if (is_web_decision(checked->decision)) return install_and_activate_web(state, host, options);
  return checked;
}

Result<UpdateStatus> check(DesktopUpdateState& state) {
  if (!state.config()) return state.status();
  {
    auto runtime = state.lock_runtime();
    if (!runtime) return fail(std::move(runtime).error());
    (*runtime)->status.state = "checking";
    (*runtime)->status.error_code.reset();
  }

  auto envelope = fetch_policy(state);
  if (!envelope) return state.enter_local_only("POLICY_UNAVAILABLE", envelope.error());
  auto policy = verify_policy(std::move(*envelope), *state.config());
  if (!policy) return state.enter_local_only("POLICY_INVALID", policy.error());
  auto evaluation = evaluate_policy(*policy, state.runtime_version().web_sequence());
  if (!evaluation) return state.enter_local_only("POLICY_INVALID", evaluation.error());

  auto runtime = state.lock_runtime();
  if (!runtime) return fail(std::move(runtime).error());
  state.runtime_version().set_policy_verified(true);
  (*runtime)->verified_policy = std::move(*policy);
  UpdateStatus& status = (*runtime)->status;
  status = status_from_evaluation(status, std::move(*evaluation), "available");
  status.last_checked_at = now_utc_string();
  return status;
}

Result<PolicyEnvelope> fetch_policy(DesktopUpdateState& state) {
  const UpdateConfig& config = *state.config();
  std::string reference = "v2/channels/" + std::string(update_channel_name(config.channel)) + "/policy.json";
  auto url = base::parse_url(reference, &config.base_url);
  if (!url) return fail(std::string("compiled update policy URL is invalid"));

  auto response = state.client()->send(update_request(url->href()));
  if (!response) return fail("update policy request failed: " + response.error().detail);
  if (!is_success(response->status())) {
    return fail("update policy request failed with HTTP " + base::http::status_text(response->status()));
  }
  if (auto length = response->content_length(); length && *length > kPolicyLimit) return fail(kPolicyTooLarge);

  std::string body;
  while (true) {
    auto chunk = response->next_chunk();
    if (!chunk) return fail("failed to read update policy: " + chunk.error().detail);
    if (chunk->empty()) break;
    // Stops as soon as the body passes the limit: the rest is never read.
    if (chunk->size() > kPolicyLimit - body.size()) return fail(kPolicyTooLarge);
    body.append(*chunk);
  }
  // The reader's own message says which member failed; the caller only
  // learns that the document did not read.
  auto envelope = read_policy_document(body);
  if (!envelope) return fail(std::string("update policy is invalid JSON"));
  return std::move(*envelope);
}

Result<UpdateStatus> install_and_activate_web(const std::shared_ptr<DesktopUpdateState>& state, const UpdateHost& host,
                                              const WebDownloadOptions& options) {
  WebPolicy web;
  {
    auto runtime = state->lock_runtime();
    if (!runtime) return fail(std::move(runtime).error());
    UpdateStatus& status = (*runtime)->status;
    if (!is_web_decision(status.decision)) return fail(std::string("no Web update is available"));
    if (!(*runtime)->verified_policy) return fail(std::string("no verified update policy is available"));
    web = (*runtime)->verified_policy->web;
    status.state = "downloading";
    status.error_code.reset();
    status.progress = UpdateProgress{0, web.compressed_size};
  }

  auto record = install_web_bundle(*state, web, options);
  if (!record) {
    auto runtime = state->lock_runtime();
    if (!runtime) return fail(std::move(runtime).error());
    UpdateStatus& status = (*runtime)->status;
    status.state = "error";
    status.error_code = kWebUpdateFailedCode;
    status.progress.reset();
    return fail(std::move(record).error());
  }

  if (auto activated = activate_web_bundle(state, host, *record); !activated) {
    auto release = bundle_root(state->root(), record->release_id);
    if (!release) return fail(std::move(release).error());
    // The new folder goes, unless current.json still names this release: an
    // activation that failed before its pointer was written (or a rollback
    // that could not delete the pointer) leaves the file as it was, and it
    // may name the same release, for instance a confirmed bundle whose
    // restore at start was put off and that the policy offers again. The
    // pointer must never name a release that is gone.
    if (!pointer_may_name(state->root(), record->release_id)) {
      (void)remove_directory_if_exists(state->fs(), *release);
    }
    auto runtime = state->lock_runtime();
    if (!runtime) return fail(std::move(runtime).error());
    UpdateStatus& status = (*runtime)->status;
    status.state = "error";
    status.decision = "required-web";
    status.target_version = record->release_id;
    status.error_code = kActivationFailedCode;
    return fail(std::move(activated).error());
  }
  return state->status();
}

Result<WebRecord> install_web_bundle(DesktopUpdateState& state, const WebPolicy& web,
                                     const WebDownloadOptions& options) {
  if (auto valid = validate_web_policy(web); !valid) return fail(std::move(valid).error());
  if (web.compressed_size < 1 || web.compressed_size > kMaxWebBundleBytes) {
    return fail(std::string("web bundle size is outside the allowed range"));
  }

  base::http::Request request = update_request(web.download_url);
  // A bundle may take longer than the client's 60 s limit on a slow line;
  // only a download that stops moving, or that only trickles, is given up.
  request.total_timeout = std::chrono::milliseconds(0);
  request.stall_timeout = options.stall_timeout;
  request.low_speed = options.low_speed;
  auto response = state.client()->send(request);
  if (!response) return fail("web bundle request failed: " + response.error().detail);
  if (!is_success(response->status())) {
    return fail("web bundle request failed with HTTP " + base::http::status_text(response->status()));
  }
  std::string answered_url = response->effective_url();
  if (auto valid = validate_https_url(answered_url); !valid) return fail(std::move(valid).error());
  if (answered_url != web.download_url) return fail(std::string("web bundle response URL does not match policy"));
  if (auto length = response->content_length(); length && *length != web.compressed_size) {
    return fail(std::string("web bundle Content-Length does not match policy"));
  }

  std::string archive;
  archive.reserve(static_cast<std::size_t>(web.compressed_size));
  base::Sha256 digest;
  std::uint64_t received = 0;
  while (true) {
    auto chunk = response->next_chunk();
    if (!chunk) return fail("failed to read Web bundle: " + chunk.error().detail);
    if (chunk->empty()) break;
    std::uint64_t size = chunk->size();
    std::uint64_t total = size > std::numeric_limits<std::uint64_t>::max() - received
                              ? std::numeric_limits<std::uint64_t>::max()
                              : received + size;
    // Refused before the piece is hashed or kept.
    if (total > web.compressed_size) return fail(std::string("web bundle exceeds the policy size"));
    digest.update(*chunk);
    archive.append(*chunk);
    received = total;
  }
  if (received != web.compressed_size) return fail(std::string("web bundle size does not match policy"));
  if (digest.finish_hex() != web.sha256) return fail(std::string("web bundle SHA-256 does not match policy"));
  return install_web_archive(state.root(), web, archive);
}

Result<WebRecord> install_web_archive(const fs::path& update_root, const WebPolicy& web, std::string_view archive) {
  return install_web_archive(base::real_fs(), update_root, web, archive);
}

Result<WebRecord> install_web_archive(base::Fs& fsys, const fs::path& update_root, const WebPolicy& web,
                                      std::string_view archive) {
  fs::path staging;
  int made = EEXIST;
  for (int attempt = 0; attempt < 16 && made == EEXIST; ++attempt) {
    staging = update_root / ("web-update-" + base::random_suffix());
    made = fsys.make_dir(AT_FDCWD, staging.c_str(), 0700);
  }
  if (made != 0) return fail(base::os_error_with("failed to create web staging directory: ", made));
  if (auto filled = fill_staging(fsys, update_root, web, archive, staging); !filled) {
    (void)base::remove_tree(staging);
    return fail(std::move(filled).error());
  }
  // The old copy of the release, when one was exchanged for the new.
  (void)base::remove_tree(staging);
  return record_from_policy(web);
}

}  // namespace norvelta::desktop_update
