#include "sync/sync_run.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/parallel.h"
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
  std::vector<skills::ValidatedPackage> packages;  // a prefix of the skills asked for, in order
  // The failure of the skill after the last package, when one stopped the
  // batch.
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
// fetch or check failed; that failure is returned with it. Only requests:
// nothing on disk changes, so it may run ahead of the installs.
FetchedBatch fetch_batch(const server::ApiClient& api, std::string_view token,
                         const std::vector<const server::SyncedSkill*>& wanted, std::size_t first) {
  struct Slot {
    std::optional<Result<skills::ValidatedPackage>> package;
  };
  const std::size_t end = std::min(wanted.size(), first + kBatchSkills);
  std::vector<Slot> slots(end - first);
  std::atomic<std::uint64_t> bytes{0};
  // Skills are claimed in order and none is fetched once the batch holds
  // enough bytes, so the fetched ones always form a prefix.
  base::parallel_for(end - first, kFetchThreads, [&](std::size_t k) {
    if (bytes.load() >= kBatchBytes) return;
    const server::SyncedSkill& summary = *wanted[first + k];
    Slot& slot = slots[k];
    auto delivered = api.sync_package(token, summary.skill_key);
    if (!delivered) {
      slot.package.emplace(fail(std::move(delivered.error())));
      return;
    }
    slot.package.emplace(validate_sync_package(std::move(*delivered), summary));
    if (!*slot.package) return;
    std::uint64_t size = 0;
    for (const auto& file : (*slot.package)->files) size += file.bytes.size();
    bytes.fetch_add(size);
  });
  FetchedBatch batch;
  batch.packages.reserve(slots.size());
  for (auto& slot : slots) {
    if (!slot.package) break;  // not claimed: left for the next batch
    if (!*slot.package) {
      batch.error = std::move(slot.package->error());
      break;
    }
    batch.packages.push_back(std::move(**slot.package));
  }
  return batch;
}

// The skill folders of a fetched batch, found (and their agents'
// configuration folders made) right before the install, in order. A folder
// that fails ends the batch there: the packages after it are dropped and
// its failure becomes the batch's.
std::vector<SyncBatchItem> settle_roots(FetchedBatch& batch, const fs::path& home,
                                        const std::vector<const server::SyncedSkill*>& wanted, std::size_t first) {
  std::vector<SyncBatchItem> items;
  for (std::size_t i = 0; i < batch.packages.size(); ++i) {
    const skills::ValidatedPackage& package = batch.packages[i];
    std::optional<std::string> error;
    auto root = skills::install_target_root(home, package.install_target);
    if (!root) {
      error = std::move(root.error());
    } else if (fs::path config = root->parent_path(); config.empty() || config == *root) {
      error = "Skill target has no configuration directory";
    } else if (auto ready = skills::ensure_real_directory(config, "Skill configuration directory"); !ready) {
      error = ready.error();
    }
    if (error) {
      batch.packages.resize(i);
      batch.error = std::move(*error);
      break;
    }
    items.push_back(SyncBatchItem{std::move(*root), &package, wanted[first + i]->revision});
  }
  return items;
}

// Installs the skills of a batch as one group, or one skill at a time once
// `one_by_one` is set. A group needs room for the old and the new copies of
// all its skills at once, so when one fails for lack of space, the skill it
// stopped at and the rest of the page go one skill at a time (setting
// `one_by_one`), which needs room for one skill's two copies only; a skill
// that fails on its own is the batch's error.
SyncBatchResult apply_batch(base::Fs& fsys, const fs::path& app_data_dir, const std::vector<SyncBatchItem>& items,
                            LocalSyncState& state, bool& one_by_one) {
  SyncBatchResult total;
  if (!one_by_one) {
    total = apply_synced_packages(fsys, app_data_dir, items, state);
    if (!total.error || !total.out_of_space || items.size() < 2) return total;
    one_by_one = true;
    total.error.reset();
    total.out_of_space = false;
  }
  for (std::size_t i = total.applied; i < items.size(); ++i) {
    SyncBatchResult one = apply_synced_packages(fsys, app_data_dir, {items[i]}, state);
    total.applied += one.applied;
    total.unchanged += one.unchanged;
    total.installed += one.installed;
    if (one.error) {
      total.error = std::move(one.error);
      total.out_of_space = one.out_of_space;
      break;
    }
  }
  return total;
}

// One page of the change feed and what it asks for, decided before any of
// its skills is installed.
struct PagePlan {
  // Ends the run before anything of the page is applied.
  std::optional<std::string> error;
  server::ChangeSet page;
  std::map<std::string, server::SyncedSkill> summaries;
  // The skills to bring in step, in key order (pointers into summaries).
  std::vector<const server::SyncedSkill*> wanted;
  // Ends the run once the skills before it are applied.
  std::optional<std::string> stop;
  std::uint64_t paused = 0;
  // The first batch of wanted, fetched with the page.
  std::optional<FetchedBatch> first;
};

// Asks for the page at `cursor`, validates it, fetches the summaries,
// folds the changes and makes the checks that need no package, in key
// order; then fetches the first batch of packages. Only requests.
std::unique_ptr<PagePlan> plan_page(const server::ApiClient& api, std::string_view token, const std::string& cursor) {
  auto plan = std::make_unique<PagePlan>();
  if (auto parsed = parse_cursor(cursor); !parsed) {
    plan->error = parsed.error();
    return plan;
  }
  auto page = fetch_change_page(api, token, cursor);
  if (!page) {
    plan->error = std::move(page.error());
    return plan;
  }
  if (auto valid = validate_change_set(*page, cursor); !valid) {
    plan->error = valid.error();
    return plan;
  }
  plan->page = std::move(*page);
  if (plan->page.changes.empty()) return plan;
  auto listed = api.synced_skills(token);
  if (!listed) {
    plan->error = std::move(listed.error());
    return plan;
  }
  for (auto& skill : listed->skills) plan->summaries.insert_or_assign(skill.skill_key, std::move(skill));
  // Several changes of one skill in a page lead to one install, with the
  // highest revision; the change type does not matter.
  std::map<std::string, std::uint64_t> fold;
  for (const auto& change : plan->page.changes) {
    auto [it, fresh] = fold.try_emplace(change.skill_key, change.revision);
    if (!fresh && change.revision > it->second) it->second = change.revision;
  }
  // A sequential run applies every key before a failing one and then
  // stops; the same holds here: the keys before the failure are applied,
  // then the run ends with it.
  for (const auto& [key, revision] : fold) {
    if (!portable_skill_key(key)) {
      plan->stop = std::string(kNotPortable);
      break;
    }
    auto found = plan->summaries.find(key);
    if (found == plan->summaries.end()) {
      plan->stop = "server change references unknown Skill: " + key;
      break;
    }
    const server::SyncedSkill& summary = found->second;
    if (summary.revision < revision) {
      plan->stop = "server summary is older than its change for Skill: " + key;
      break;
    }
    if (!summary.sync_enabled) {
      ++plan->paused;
      continue;
    }
    plan->wanted.push_back(&summary);
  }
  if (!plan->wanted.empty()) plan->first = fetch_batch(api, token, plan->wanted, 0);
  return plan;
}

// Runs `work` ahead on a helper of the blocking pool, or later on the
// caller's thread when no helper took it by then.
template <class Work>
auto run_ahead(Work work) {
  return base::Ahead<std::invoke_result_t<Work&>>(std::move(work));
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

Result<SyncNowResult> sync_now_with_token(const server::ServerState& state, base::Fs& fsys, const fs::path& home,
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
  // The requests of what comes next (the next batch of a page, or the next
  // page with its first batch) run while a batch is installed; they change
  // nothing on disk, and what they bring is used in the order a sequential
  // run would have used it. A run that ends early waits for them and drops
  // their answers.
  std::unique_ptr<PagePlan> plan = plan_page(state.api, token, local->cursor);
  for (std::size_t page_number = 1; page_number <= kMaxPagesPerRun; ++page_number) {
    if (plan->error) return fail(std::move(*plan->error));
    if (plan->page.changes.empty()) {
      result.next_cursor = local->cursor;
      return result;
    }
    result.changes += plan->page.changes.size();
    base::Ahead<std::unique_ptr<PagePlan>> next_page;
    // Only a page that can be applied to its end leads to another.
    auto ask_for_next_page = [&] {
      if (plan->stop || page_number == kMaxPagesPerRun) return;
      next_page = run_ahead([&api = state.api, token, cursor = plan->page.next_cursor] {
        return plan_page(api, token, cursor);
      });
    };
    if (plan->wanted.empty()) ask_for_next_page();
    std::optional<FetchedBatch> batch = std::move(plan->first);
    bool one_by_one = false;
    for (std::size_t next = 0; batch;) {
      FetchedBatch fetched = std::move(*batch);
      batch.reset();
      const std::size_t after = next + fetched.packages.size();
      base::Ahead<FetchedBatch> ahead;
      if (!fetched.error) {
        if (after < plan->wanted.size()) {
          ahead = run_ahead([&api = state.api, token, &wanted = plan->wanted, after] {
            return fetch_batch(api, token, wanted, after);
          });
        } else {
          ask_for_next_page();
        }
      }
      auto items = settle_roots(fetched, home, plan->wanted, next);
      if (!items.empty()) {
        auto guard = skills::take_installer_lock(*state.installer_lock, server::installer_lock_unavailable);
        if (!guard) return fail(std::move(guard.error()));
        auto applied = apply_batch(fsys, app_data_dir, items, *local, one_by_one);
        guard->unlock();
        result.unchanged += applied.unchanged;
        result.downloaded += applied.installed;
        if (applied.error) return fail(std::move(*applied.error));
      }
      if (fetched.error) return fail(std::move(*fetched.error));
      next = after;
      if (ahead.valid()) batch = ahead.get();
    }
    if (plan->stop) return fail(std::move(*plan->stop));
    result.skipped += plan->paused;
    local->cursor = plan->page.next_cursor;
    if (auto saved = save_sync_state(fsys, app_data_dir, *local); !saved) return fail(saved.error());
    result.next_cursor = local->cursor;
    if (page_number == kMaxPagesPerRun)
      return fail("Sync stopped after " + std::to_string(kMaxPagesPerRun) + " pages; run sync again");
    plan = next_page.valid() ? next_page.get() : plan_page(state.api, token, local->cursor);
  }
  return result;
}

}  // namespace norvelta::sync
