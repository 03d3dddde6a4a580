#include "sync/sync_run.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.h"
#include "server/api_client.h"
#include "server/responses.h"
#include "skills/install.h"
#include "skills/plan.h"
#include "sync/sync_install.h"

namespace norvelta::sync {

namespace {

constexpr std::string_view kNotPortable = "Skill name is not portable";

Status call(const server::ApiClient& api, const base::http::Request& request) {
  auto response = server::send_request(api, request);
  if (!response) return fail(std::move(response.error()));
  auto ok = server::ensure_success(std::move(*response));
  if (!ok) return fail(std::move(ok.error()));
  return {};
}

template <class Body>
base::http::Request with_json(base::http::Request request, const Body& body) {
  request.headers.push_back({"content-type", "application/json"});
  request.body = base::json::write(body);
  return request;
}

server::UploadSkill to_wire(skills::UploadSkill body) {
  return server::UploadSkill{std::move(body.name), std::move(body.description), body.install_target,
                             std::move(body.files), std::move(body.sha256)};
}

// Clears the running flag however the run ends.
struct RunningFlag {
  std::atomic<bool>& flag;
  ~RunningFlag() { flag.store(false); }
};

Result<server::ChangeSet> fetch_change_page(const server::ApiClient& api, std::string_view token,
                                            std::string_view cursor) {
  auto request = api.authenticated_request("GET", "/api/v1/sync/changes?cursor=" + std::string(cursor), token);
  auto response = server::send_request(api, request);
  if (!response) return fail(std::move(response.error()));
  return server::response_json<server::ChangeSet>(std::move(*response), kMaxChangePageBytes);
}

// Packages of one group install, fetched and checked before the installer
// lock is taken.
struct FetchedBatch {
  std::vector<skills::ValidatedPackage> packages;
  std::vector<SyncBatchItem> items;  // a prefix of the skills asked for, in order
  // The failure of the skill after the last item, when one stopped the batch.
  std::optional<std::string> error;
};

// At most this many skills, and about this many bytes of decoded files, are
// held in memory for one group install.
constexpr std::size_t kBatchSkills = 64;
constexpr std::uint64_t kBatchBytes = 64ull << 20;
// Downloads run this many at a time: each waits mostly on the service, and
// a few in flight keep the connection busy without crowding the service.
constexpr std::size_t kFetchThreads = 4;

// Fetches the packages of wanted[first...] (one batch) from a few threads
// at once and checks each against its summary, as a sequential run does
// before it installs a skill. The batch ends before the first skill whose
// fetch, check or skill folder failed; that failure is returned with it.
FetchedBatch fetch_batch(const server::ApiClient& api, std::string_view token, const fs::path& home,
                         const std::vector<const server::SyncedSkill*>& wanted, std::size_t first) {
  struct Slot {
    std::optional<Result<skills::ValidatedPackage>> package;
  };
  const std::size_t end = std::min(wanted.size(), first + kBatchSkills);
  std::vector<Slot> slots(end - first);
  std::atomic<std::size_t> next{first};
  std::atomic<std::uint64_t> bytes{0};
  auto work = [&] {
    // Skills are claimed in order, so the fetched ones always form a
    // prefix; claiming stops once the batch holds enough bytes.
    while (bytes.load() < kBatchBytes) {
      std::size_t i = next.fetch_add(1);
      if (i >= end) return;
      const server::SyncedSkill& summary = *wanted[i];
      Slot& slot = slots[i - first];
      auto delivered = api.sync_package(token, summary.skill_key);
      if (!delivered) {
        slot.package.emplace(fail(std::move(delivered.error())));
        continue;
      }
      slot.package.emplace(validate_sync_package(std::move(*delivered), summary));
      if (!*slot.package) continue;
      std::uint64_t size = 0;
      for (const auto& file : (*slot.package)->files) size += file.bytes.size();
      bytes.fetch_add(size);
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 1; t < kFetchThreads && t < end - first; ++t) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no thread to be had: this thread fetches the rest itself
      }
    }
    work();
  }
  FetchedBatch batch;
  batch.packages.reserve(slots.size());
  for (auto& slot : slots) {
    if (!slot.package) break;  // not claimed: left for the next batch
    if (!*slot.package) {
      batch.error = std::move(slot.package->error());
      break;
    }
    skills::ValidatedPackage& package = **slot.package;
    auto root = skills::install_target_root(home, package.install_target);
    if (!root) {
      batch.error = std::move(root.error());
      break;
    }
    fs::path config = root->parent_path();
    if (config.empty() || config == *root) {
      batch.error = "Skill target has no configuration directory";
      break;
    }
    if (auto ready = skills::ensure_real_directory(config, "Skill configuration directory"); !ready) {
      batch.error = ready.error();
      break;
    }
    batch.packages.push_back(std::move(package));
    batch.items.push_back(SyncBatchItem{std::move(*root), nullptr, wanted[first + batch.items.size()]->revision});
  }
  // The packages vector no longer grows, so pointers into it stay valid.
  for (std::size_t i = 0; i < batch.items.size(); ++i) batch.items[i].package = &batch.packages[i];
  return batch;
}

}  // namespace

// ------------------------------------------------------------ device, pages

std::string device_name(const base::Environment& env) {
  std::optional<std::string> taken;
  for (std::string_view variable : {"COMPUTERNAME", "HOSTNAME"}) {
    auto value = env.get(variable);
    if (value && base::is_valid_utf8(*value)) {
      taken = std::move(value);
      break;
    }
  }
  if (taken) {
    std::string trimmed = base::trim_white_space(*taken);
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < trimmed.size() && count < 100; ++count) (void)base::next_scalar(trimmed, pos);
    trimmed.resize(pos);
    if (!trimmed.empty()) return trimmed;
  }
  return "norvelta on linux";
}

Status register_device(const server::ApiClient& api, std::string_view token, const server::DeviceRegistration& device) {
  return call(api, with_json(api.authenticated_request("POST", "/api/v1/devices", token), device));
}

Status validate_change_set(const server::ChangeSet& page, std::string_view request_cursor) {
  auto previous = parse_cursor(request_cursor);
  if (!previous) return fail(previous.error());
  std::uint64_t last = *previous;
  for (const auto& change : page.changes) {
    if (!portable_skill_key(change.skill_key)) return fail(std::string(kNotPortable));
    auto cursor = parse_cursor(change.cursor);
    if (!cursor) return fail(cursor.error());
    if (*cursor <= last || change.revision == 0) return fail("server returned invalid or unordered sync changes");
    last = *cursor;
  }
  auto next = parse_cursor(page.next_cursor);
  if (!next) return fail(next.error());
  if (*next != last) return fail("server returned an invalid next sync cursor");
  return {};
}

Status set_policy(const server::ApiClient& api, std::string_view key, std::string_view token, bool enabled) {
  auto path = "/api/v1/sync/skills/" + std::string(key) + "/policy";
  return call(api, with_json(api.authenticated_request("PATCH", path, token), server::SyncPolicy{enabled}));
}

// ------------------------------------------------------------ uploads

std::set<std::string> duplicate_names(const std::vector<std::string>& keys) {
  std::set<std::string> seen, repeated;
  for (const auto& key : keys)
    if (!seen.insert(key).second) repeated.insert(key);
  return repeated;
}

Result<server::SyncResult> set_skill_sync_with_token(const server::ServerState& state,
                                                     const skills::SkillIndexState& index, const fs::path& home,
                                                     std::string_view skill_path, bool enabled,
                                                     std::string_view token) {
  auto skill = index.find(home, skill_path);
  if (!skill) return fail(std::move(skill.error()));
  // The pair is built either way: its key names the skill in both requests.
  auto upload = skills::local_skill_upload_from_summary(home, skill->summary);
  if (!upload) return fail(std::move(upload.error()));
  if (enabled) {
    if (auto sent = state.api.upload_skill(token, upload->skill_key, to_wire(std::move(upload->body))); !sent)
      return fail(std::move(sent.error()));
    return server::SyncResult{upload->skill_key, true, true};
  }
  if (auto sent = set_policy(state.api, upload->skill_key, token, false); !sent) return fail(std::move(sent.error()));
  return server::SyncResult{upload->skill_key, false, false};
}

Result<server::BatchTransferResult> upload_local_skills_authenticated(const server::ServerState& state,
                                                                      const skills::SkillIndexState& index,
                                                                      const fs::path& home,
                                                                      const std::vector<std::string>& skill_paths,
                                                                      std::string_view token) {
  if (skill_paths.empty() || skill_paths.size() > 1000) return fail("select between 1 and 1000 local Skills");
  server::BatchTransferResult result;
  std::vector<skills::SkillSummary> found;
  for (const auto& path : skill_paths) {
    auto skill = index.find(home, path);
    if (skill) found.push_back(std::move(skill->summary));
    else result.failed.push_back({path, std::move(skill.error())});
  }
  std::vector<std::string> keys;
  for (const auto& summary : found) keys.push_back(summary.skill_key);
  const std::set<std::string> shared = duplicate_names(keys);
  for (const auto& summary : found) {
    if (shared.contains(summary.skill_key)) {
      result.failed.push_back({summary.name, "Another selected Skill has the same portable name"});
      continue;
    }
    // One upload body in memory at a time: built right before its upload.
    auto upload = skills::local_skill_upload_from_summary(home, summary);
    if (!upload) {
      result.failed.push_back({summary.name, std::move(upload.error())});
      continue;
    }
    std::string key = upload->skill_key;
    if (auto sent = state.api.upload_skill(token, key, to_wire(std::move(upload->body))); sent) ++result.completed;
    else result.failed.push_back({key, std::move(sent.error())});
  }
  return result;
}

// ------------------------------------------------------------ downloads

Result<skills::ValidatedPackage> validate_sync_package(server::DeliveredPackage delivered,
                                                       const server::SyncedSkill& skill) {
  auto same_digest = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  };
  if (delivered.name != skill.skill_key || skill.name != skill.skill_key ||
      delivered.description != skill.description || delivered.install_target != skill.install_target ||
      !same_digest(delivered.sha256, skill.sha256))
    return fail("server sync package metadata mismatch");
  skills::RemotePackage package{skill.skill_key,
                                std::move(delivered.name),
                                std::move(delivered.description),
                                std::to_string(skill.revision),
                                delivered.install_target,
                                std::move(delivered.sha256),
                                std::move(delivered.files)};
  return skills::validate_remote_package(std::move(package), skill.skill_key);
}

Status download_cloud_skill_to_root(const server::ServerState& state, const fs::path& root,
                                    const server::SyncedSkill& skill, std::string_view token) {
  if (!skill.sync_enabled) return fail("Synced skill is paused");
  auto delivered = state.api.sync_package(token, skill.skill_key);
  if (!delivered) return fail(std::move(delivered.error()));
  auto package = validate_sync_package(std::move(*delivered), skill);
  if (!package) return fail(std::move(package.error()));
  auto guard = skills::take_installer_lock(*state.installer_lock, server::installer_lock_unavailable);
  if (!guard) return fail(std::move(guard.error()));
  auto installed = skills::install_package_with_overwrite(root, *package, true);
  if (!installed) return fail(std::move(installed.error()));
  return {};
}

Result<server::BatchTransferResult> download_cloud_skills_authenticated(const server::ServerState& state,
                                                                        const skills::SkillIndexState& index,
                                                                        const fs::path& home,
                                                                        skills::InstallTarget target,
                                                                        std::string_view token) {
  auto list = state.api.synced_skills(token);
  if (!list) return fail(std::move(list.error()));
  auto root = skills::install_target_root(home, target);
  if (!root) return fail(std::move(root.error()));
  server::BatchTransferResult result;
  for (const auto& skill : list->skills) {
    if (auto done = download_cloud_skill_to_root(state, *root, skill, token); done) ++result.completed;
    else result.failed.push_back({skill.skill_key, std::move(done.error())});
  }
  if (result.completed > 0) index.invalidate();
  return result;
}

Status download_cloud_skill_authenticated(const server::ServerState& state, const skills::SkillIndexState& index,
                                          const fs::path& home, std::string_view skill_key,
                                          skills::InstallTarget target, std::string_view token) {
  if (!portable_skill_key(skill_key)) return fail(std::string(kNotPortable));
  auto list = state.api.synced_skills(token);
  if (!list) return fail(std::move(list.error()));
  const server::SyncedSkill* entry = nullptr;
  for (const auto& skill : list->skills) {
    if (skill.skill_key == skill_key) {
      entry = &skill;
      break;
    }
  }
  if (!entry) return fail("Synced skill not found");
  auto root = skills::install_target_root(home, target);
  if (!root) return fail(std::move(root.error()));
  if (auto done = download_cloud_skill_to_root(state, *root, *entry, token); !done) return done;
  index.invalidate();
  return {};
}

// ------------------------------------------------------------ full sync

Result<SyncNowResult> sync_now_with_token(const server::ServerState& state, skills::Fs& fsys, const fs::path& home,
                                          const fs::path& app_data_dir, std::string_view token,
                                          const base::Environment& env) {
  // The flag is the one field a run changes; the state object itself is
  // shared and never const where it is made.
  auto& running = const_cast<std::atomic<bool>&>(state.sync_running);
  bool idle = false;
  if (!running.compare_exchange_strong(idle, true)) return fail("A sync is already running");
  RunningFlag release{running};

  auto local = load_sync_state(fsys, app_data_dir);
  if (!local) return fail(std::move(local.error()));
  const std::string previous = local->cursor;
  server::DeviceRegistration device{local->device_key, device_name(env), "linux"};
  if (auto registered = register_device(state.api, token, device); !registered) return fail(registered.error());

  SyncNowResult result{local->device_key, previous, local->cursor};
  for (std::size_t page_number = 1; page_number <= kMaxPagesPerRun; ++page_number) {
    if (auto cursor = parse_cursor(local->cursor); !cursor) return fail(cursor.error());
    auto page = fetch_change_page(state.api, token, local->cursor);
    if (!page) return fail(std::move(page.error()));
    if (auto valid = validate_change_set(*page, local->cursor); !valid) return fail(valid.error());
    if (page->changes.empty()) {
      result.next_cursor = local->cursor;
      return result;
    }
    auto listed = state.api.synced_skills(token);
    if (!listed) return fail(std::move(listed.error()));
    std::map<std::string, server::SyncedSkill> summaries;
    for (auto& skill : listed->skills) summaries.insert_or_assign(skill.skill_key, std::move(skill));
    // Several changes of one skill in a page lead to one install, with the
    // highest revision; the change type does not matter.
    std::map<std::string, std::uint64_t> fold;
    for (const auto& change : page->changes) {
      auto [it, fresh] = fold.try_emplace(change.skill_key, change.revision);
      if (!fresh && change.revision > it->second) it->second = change.revision;
    }
    result.changes += page->changes.size();

    // The checks that need no request, in key order. A sequential run
    // applies every key before a failing one and then stops; the same holds
    // here: the keys before the failure are applied below, then the run
    // ends with it.
    std::vector<const server::SyncedSkill*> wanted;
    std::optional<std::string> stop;
    std::uint64_t paused = 0;
    for (const auto& [key, revision] : fold) {
      if (!portable_skill_key(key)) {
        stop = std::string(kNotPortable);
        break;
      }
      auto found = summaries.find(key);
      if (found == summaries.end()) {
        stop = "server change references unknown Skill: " + key;
        break;
      }
      const server::SyncedSkill& summary = found->second;
      if (summary.revision < revision) {
        stop = "server summary is older than its change for Skill: " + key;
        break;
      }
      if (!summary.sync_enabled) {
        ++paused;
        continue;
      }
      wanted.push_back(&summary);
    }
    for (std::size_t next = 0; next < wanted.size();) {
      auto fetched = fetch_batch(state.api, token, home, wanted, next);
      if (!fetched.items.empty()) {
        auto guard = skills::take_installer_lock(*state.installer_lock, server::installer_lock_unavailable);
        if (!guard) return fail(std::move(guard.error()));
        auto applied = apply_synced_packages(fsys, app_data_dir, fetched.items, *local);
        guard->unlock();
        result.unchanged += applied.unchanged;
        result.downloaded += applied.installed;
        if (applied.error) return fail(std::move(*applied.error));
      }
      if (fetched.error) return fail(std::move(*fetched.error));
      next += fetched.items.size();
    }
    if (stop) return fail(std::move(*stop));
    result.skipped += paused;
    local->cursor = page->next_cursor;
    if (auto saved = save_sync_state(fsys, app_data_dir, *local); !saved) return fail(saved.error());
    result.next_cursor = local->cursor;
    if (page_number == kMaxPagesPerRun)
      return fail("Sync stopped after " + std::to_string(kMaxPagesPerRun) + " pages; run sync again");
  }
  return result;
}

}  // namespace norvelta::sync
