#include "sync/sync_run.h"

#include <atomic>
#include <optional>
#include <utility>

#include "base/text.h"
#include "server/api_client.h"
#include "server/responses.h"
#include "skills/install.h"
#include "skills/plan.h"
#include "sync/sync_feed.h"
#include "sync/sync_install.h"
#include "sync/sync_pipeline.h"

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

// The skill folders of a fetched batch, found (and their agents'
// configuration folders made) right before the install, in order. A folder
// that fails ends the batch there: the packages after it are dropped and
// its failure becomes the batch's.
std::vector<SyncBatchItem> settle_roots(FetchedBatch& batch, const fs::path& home,
                                        const std::vector<const server::SyncedSkill*>& wanted) {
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
    items.push_back(SyncBatchItem{std::move(*root), &package, wanted[batch.first + i]->revision});
  }
  return items;
}

// Installs the skills of a batch as one group, or one skill at a time once
// `one_by_one` is set. A group needs room for the old and the new copies of
// all its skills at once, so when one fails for lack of space, the skill it
// stopped at and the rest of the page go one skill at a time (setting
// `one_by_one`), which needs room for one skill's two copies only; a skill
// that fails on its own is the batch's error.
// `cursor`, when given, is recorded with a group that commits whole (see
// apply_synced_packages); skills installed one at a time never record it.
SyncBatchResult apply_batch(base::Fs& fsys, const fs::path& app_data_dir, const std::vector<SyncBatchItem>& items,
                            LocalSyncState& state, bool& one_by_one, const std::string* cursor) {
  SyncBatchResult total;
  if (!one_by_one) {
    total = apply_synced_packages(fsys, app_data_dir, items, state, cursor);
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

// What the installs of a full sync run work on.
struct RunInstalls {
  const server::ServerState& state;
  base::Fs& fsys;
  const fs::path& home;
  const fs::path& app_data_dir;
  LocalSyncState& local;
  SyncNowResult& result;
  // Set once a group of the current page ran out of space.
  bool one_by_one = false;
  // Set once the state save that committed the page's last batch also
  // recorded the page's next cursor.
  bool cursor_saved = false;
};

// The sync state as saved now, taken into what the run knows (see
// adopt_saved_state). Called under the installer lock, which every writer
// of the state holds, so another window's run cannot save in between.
Result<std::vector<bool>> reread_state(base::Fs& fsys, const fs::path& app_data_dir, LocalSyncState& local,
                                       const std::vector<SyncBatchItem>& items) {
  auto saved = load_sync_state(fsys, app_data_dir);
  if (!saved) return fail(std::move(saved.error()));
  return adopt_saved_state(local, std::move(*saved), items);
}

// Installs one fetched batch of `plan` under the installer lock and counts
// what it did. The batch's error (a fetch, a check or a skill folder that
// failed) ends the run after the skills before it.
Status install_batch(RunInstalls& run, const PagePlan& plan, FetchedBatch& batch) {
  auto items = settle_roots(batch, run.home, plan.wanted);
  if (!items.empty()) {
    // The page's last batch, when nothing stops the page after it, saves
    // the page's cursor with its own commit: the cursor then moves exactly
    // when it would have moved in a save of its own right after, and the
    // run spares that save's flushes.
    const bool ends_page = !batch.error && !plan.stop && batch.first + batch.packages.size() == plan.wanted.size();
    auto guard = skills::take_installer_lock(*run.state.installer_lock, server::installer_lock_unavailable);
    if (!guard) return fail(std::move(guard.error()));
    auto stale = reread_state(run.fsys, run.app_data_dir, run.local, items);
    if (!stale) return fail(std::move(stale.error()));
    // A skill that another window brought to a later revision meanwhile is
    // in step already: this run's older package would only undo that.
    std::vector<SyncBatchItem> current;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if ((*stale)[i])
        ++run.result.unchanged;
      else
        current.push_back(items[i]);
    }
    const std::string cursor = later_cursor(plan.page.next_cursor, run.local.cursor);
    run.cursor_saved = false;
    if (!current.empty()) {
      auto applied =
          apply_batch(run.fsys, run.app_data_dir, current, run.local, run.one_by_one, ends_page ? &cursor : nullptr);
      guard->unlock();
      run.cursor_saved = applied.cursor_saved;
      run.result.unchanged += applied.unchanged;
      run.result.downloaded += applied.installed;
      if (applied.error) return fail(std::move(*applied.error));
    }
  }
  if (batch.error) return fail(std::move(*batch.error));
  return {};
}

// Saves the run's position after a page whose last batch did not record
// it: under the installer lock, over whatever another window saved
// meanwhile, and never behind that window's position.
Status save_page_cursor(const server::ServerState& state, base::Fs& fsys, const fs::path& app_data_dir,
                        LocalSyncState& local, const std::string& next) {
  auto guard = skills::take_installer_lock(*state.installer_lock, server::installer_lock_unavailable);
  if (!guard) return fail(std::move(guard.error()));
  if (auto reread = reread_state(fsys, app_data_dir, local, {}); !reread) return fail(std::move(reread.error()));
  local.cursor = later_cursor(next, local.cursor);
  return save_sync_state(fsys, app_data_dir, local);
}

}  // namespace

// ------------------------------------------------------------ device, policy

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
    if (skill)
      found.push_back(std::move(skill->summary));
    else
      result.failed.push_back({path, std::move(skill.error())});
  }
  std::vector<std::string> keys;
  keys.reserve(found.size());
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
    if (auto sent = state.api.upload_skill(token, key, to_wire(std::move(upload->body))); sent)
      ++result.completed;
    else
      result.failed.push_back({key, std::move(sent.error())});
  }
  return result;
}

// ------------------------------------------------------------ downloads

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
    if (auto done = download_cloud_skill_to_root(state, *root, skill, token); done)
      ++result.completed;
    else
      result.failed.push_back({skill.skill_key, std::move(done.error())});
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

std::string later_cursor(const std::string& mine, const std::string& theirs) {
  auto own = parse_cursor(mine);
  auto other = parse_cursor(theirs);
  return own && other && *other > *own ? theirs : mine;
}

std::vector<bool> adopt_saved_state(LocalSyncState& known, LocalSyncState saved,
                                    const std::vector<SyncBatchItem>& items) {
  std::vector<bool> stale(items.size(), false);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const skills::ValidatedPackage& package = *items[i].package;
    auto now = saved.managed.find(package.name);
    if (now == saved.managed.end()) continue;
    auto before = known.managed.find(package.name);
    const bool changed = before == known.managed.end() || before->second != now->second;
    stale[i] =
        changed && now->second.install_target == package.install_target && now->second.revision > items[i].revision;
  }
  saved.cursor = later_cursor(known.cursor, saved.cursor);
  known = std::move(saved);
  return stale;
}

Result<SyncNowResult> sync_now_with_token(const server::ServerState& state, base::Fs& fsys, const fs::path& home,
                                          const fs::path& app_data_dir, std::string_view token,
                                          const base::Environment& env) {
  // The flag is the one field a run changes; the state object itself is
  // shared and never const where it is made.
  auto& running = const_cast<std::atomic<bool>&>(state.sync_running);
  bool idle = false;
  if (!running.compare_exchange_strong(idle, true)) return fail("A sync is already running");
  RunningFlag release{running};

  // Loading may settle an interrupted save, and another window's run may
  // be saving right now: the load takes the installer lock as every writer
  // of the state does.
  auto local = [&]() -> Result<LocalSyncState> {
    auto guard = skills::take_installer_lock(*state.installer_lock, server::installer_lock_unavailable);
    if (!guard) return fail(std::move(guard.error()));
    return load_sync_state(fsys, app_data_dir);
  }();
  if (!local) return fail(std::move(local.error()));
  const std::string previous = local->cursor;
  server::DeviceRegistration device{local->device_key, device_name(env), "linux"};
  if (auto registered = register_device(state.api, token, device); !registered) return fail(registered.error());

  SyncNowResult result{local->device_key, previous, local->cursor};
  // The pipeline asks for each batch's packages, and for the next page,
  // while the batch before is installed; the pages are applied one after
  // another, each saved with its cursor once all its skills are in step.
  SyncPipeline pipeline(state.api, token, kMaxPagesPerRun);
  for (const PagePlan* plan = &pipeline.open(local->cursor);; plan = &pipeline.open_next()) {
    if (plan->error) return fail(*plan->error);
    if (plan->page.changes.empty()) {
      result.next_cursor = local->cursor;
      return result;
    }
    result.changes += plan->page.changes.size();
    RunInstalls installs{state, fsys, home, app_data_dir, *local, result};
    while (auto batch = pipeline.next_batch())
      if (auto installed = install_batch(installs, *plan, *batch); !installed)
        return fail(std::move(installed.error()));
    if (plan->stop) return fail(*plan->stop);
    result.skipped += plan->paused;
    if (!installs.cursor_saved)
      if (auto saved = save_page_cursor(state, fsys, app_data_dir, *local, plan->page.next_cursor); !saved)
        return fail(saved.error());
    result.next_cursor = local->cursor;
    if (pipeline.opened() == kMaxPagesPerRun)
      return fail("Sync stopped after " + std::to_string(kMaxPagesPerRun) + " pages; run sync again");
  }
}

}  // namespace norvelta::sync
