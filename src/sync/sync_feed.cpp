#include "sync/sync_feed.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/parallel.h"
#include "server/api_client.h"
#include "server/responses.h"
#include "sync/sync_state.h"

namespace norvelta::sync {

namespace {

constexpr std::string_view kNotPortable = "Skill name is not portable";

// Downloads run this many at a time: each waits mostly on the service
// (a delivery link is two round trips, the first of which the service
// commits before it answers), and a batch of 64 keeps them all busy.
constexpr std::size_t kFetchThreads = 16;

Result<server::ChangeSet> fetch_change_page(const server::ApiClient& api, std::string_view token,
                                            std::string_view cursor) {
  auto request = api.authenticated_request("GET", "/api/v1/sync/changes?cursor=" + std::string(cursor), token);
  auto response = server::send_request(api, request);
  if (!response) return fail(std::move(response.error()));
  return server::response_json<server::ChangeSet>(std::move(*response), kMaxChangePageBytes);
}

}  // namespace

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

bool BatchBudget::reserve(std::size_t index, std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  while (true) {
    if (gave_up_ && index >= *gave_up_) break;
    const bool fits = bytes <= capacity_ - std::min(held_, capacity_);
    // With nothing in flight only kept packages hold the rest, and they
    // stay until the batch ends: bytes that do not fit now never will. The
    // batch's first skill is served all the same (the batch would bring
    // nothing otherwise), as is anything when nothing at all is held.
    if (fits || (in_flight_ == 0 && (index == 0 || held_ == 0))) {
      --waiting_;
      held_ += bytes;
      peak_ = std::max(peak_, held_);
      ++in_flight_;
      return true;
    }
    if (in_flight_ == 0) {
      gave_up_ = std::min(gave_up_.value_or(index), index);
      changed_.notify_all();
      break;
    }
    changed_.wait(lock);
  }
  --waiting_;
  return false;
}

void BatchBudget::settle(std::uint64_t reserved, std::uint64_t kept) {
  {
    std::lock_guard lock(mutex_);
    held_ -= reserved - std::min(kept, reserved);
    --in_flight_;
  }
  changed_.notify_all();
}

std::uint64_t BatchBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t BatchBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::size_t BatchBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

FetchedBatch fetch_batch(const server::ApiClient& api, std::string_view token,
                         const std::vector<const server::SyncedSkill*>& wanted, std::size_t first,
                         BatchBudget* budget) {
  struct Slot {
    std::optional<Result<skills::ValidatedPackage>> package;
  };
  std::optional<BatchBudget> own_budget;
  if (!budget) budget = &own_budget.emplace(kBatchMemory);
  const std::size_t end = std::min(wanted.size(), first + kBatchSkills);
  std::vector<Slot> slots(end - first);
  std::atomic<std::uint64_t> bytes{0};
  // Skills are claimed in order and none is fetched once the batch holds
  // enough bytes, so the fetched ones always form a prefix.
  base::parallel_for(end - first, kFetchThreads, [&](std::size_t k) {
    if (bytes.load() >= kBatchBytes) return;
    const server::SyncedSkill& summary = *wanted[first + k];
    Slot& slot = slots[k];
    // The document's share of the budget, from the moment its body may be
    // read until its package is checked (then only what the package keeps).
    std::uint64_t reserved = 0;
    bool granted = false;
    bool given_up = false;
    auto gate = [&](std::uint64_t most_bytes) {
      reserved = most_bytes * kDocumentMemoryFactor;
      granted = budget->reserve(k, reserved);
      given_up = !granted;
      return granted;
    };
    std::uint64_t kept = 0;
    auto settle = [&] {
      if (granted) budget->settle(reserved, kept);
      granted = false;
    };
    auto delivered = api.sync_package(token, summary.skill_key, gate);
    if (!delivered) {
      settle();
      // A skill given up is not fetched: it is left for the next batch.
      if (!given_up) slot.package.emplace(fail(std::move(delivered.error())));
      return;
    }
    auto package = validate_sync_package(std::move(*delivered), summary);
    if (package) {
      for (const auto& file : package->files) kept += file.bytes.size();
    }
    settle();
    slot.package.emplace(std::move(package));
    bytes.fetch_add(kept);
  });
  FetchedBatch batch;
  batch.first = first;
  batch.packages.reserve(slots.size());
  for (auto& slot : slots) {
    if (!slot.package) break;  // not claimed or given up: left for the next batch
    if (!*slot.package) {
      batch.error = std::move(slot.package->error());
      break;
    }
    batch.packages.push_back(std::move(**slot.package));
  }
  return batch;
}

PagePlan plan_page(const server::ApiClient& api, std::string_view token, const std::string& cursor) {
  PagePlan plan;
  if (auto parsed = parse_cursor(cursor); !parsed) {
    plan.error = parsed.error();
    return plan;
  }
  auto page = fetch_change_page(api, token, cursor);
  if (!page) {
    plan.error = std::move(page.error());
    return plan;
  }
  if (auto valid = validate_change_set(*page, cursor); !valid) {
    plan.error = valid.error();
    return plan;
  }
  plan.page = std::move(*page);
  if (plan.page.changes.empty()) return plan;
  auto listed = api.synced_skills(token);
  if (!listed) {
    plan.error = std::move(listed.error());
    return plan;
  }
  for (auto& skill : listed->skills) plan.summaries.insert_or_assign(skill.skill_key, std::move(skill));
  // Several changes of one skill in a page lead to one install, with the
  // highest revision; the change type does not matter.
  std::map<std::string, std::uint64_t> fold;
  for (const auto& change : plan.page.changes) {
    auto [it, fresh] = fold.try_emplace(change.skill_key, change.revision);
    if (!fresh && change.revision > it->second) it->second = change.revision;
  }
  // A sequential run applies every key before a failing one and then
  // stops; the same holds here: the keys before the failure are applied,
  // then the run ends with it.
  for (const auto& [key, revision] : fold) {
    if (!portable_skill_key(key)) {
      plan.stop = std::string(kNotPortable);
      break;
    }
    auto found = plan.summaries.find(key);
    if (found == plan.summaries.end()) {
      plan.stop = "server change references unknown Skill: " + key;
      break;
    }
    const server::SyncedSkill& summary = found->second;
    if (summary.revision < revision) {
      plan.stop = "server summary is older than its change for Skill: " + key;
      break;
    }
    if (!summary.sync_enabled) {
      ++plan.paused;
      continue;
    }
    plan.wanted.push_back(&summary);
  }
  if (!plan.wanted.empty()) plan.first = fetch_batch(api, token, plan.wanted, 0);
  return plan;
}

}  // namespace norvelta::sync
