#include "skills/skill_index.h"

#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/locks.h"
#include "base/paths.h"
#include "base/text.h"

namespace norvelta::skills {
namespace {

// Keys compare component by component, so "/a//b/SKILL.md", "/a/b/SKILL.md/"
// and "/a/./b/SKILL.md" all name one entry.
using PathKey = std::vector<std::string>;

PathKey path_key(std::string_view text) { return base::path_components(fs::path(std::string(text))); }

struct Snapshot {
  SkillScanResult result;
  std::map<PathKey, IndexedSkill> by_path;
};

Snapshot build_snapshot(const SkillScanResult& result) {
  Snapshot snapshot{result, {}};
  for (const auto& skill : result.skills) {
    fs::path file = summary_file(skill);
    auto canonical = base::resolve_path(file);
    if (!canonical) continue;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) continue;
    bool configured = false;
    for (SkillSource source : skill.sources) configured = configured || source != SkillSource::other;
    snapshot.by_path.insert_or_assign(path_key(skill.path),
                                      IndexedSkill{skill, std::move(*canonical), static_cast<std::uint64_t>(st.st_dev),
                                                   static_cast<std::uint64_t>(st.st_ino), configured});
  }
  return snapshot;
}

}  // namespace

struct SkillIndexState::Shared {
  Scanner scanner;
  mutable base::PoisonableSharedMutex lock;
  std::shared_ptr<const Snapshot> snapshot;  // guarded by lock
  // Bumped by every invalidation (guarded by lock). A scan remembers the
  // value it started under and stores its result only if it is unchanged,
  // so a scan that began before a change cannot bring back stale data.
  std::uint64_t generation = 0;

  // The scan running now, if any, so that a caller who only wants a result
  // (not a fresh walk) waits for it instead of walking the same folders a
  // second time: the start-up scan and the page's first request for the
  // library usually meet this way. Guarded by `inflight_mutex`.
  struct InFlight {
    fs::path home;
    std::uint64_t generation = 0;
    std::shared_future<std::shared_ptr<const Snapshot>> snapshot;
  };
  std::mutex inflight_mutex;
  std::shared_ptr<InFlight> inflight;

  // Test hook: run by find once it holds its snapshot, before the lookup.
  std::function<void()> lookup_hook_for_test;
};

Status IndexedSkill::revalidate() const {
  fs::path file = summary_file(summary);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return fail(std::string(indexed_inspect_failed) + base::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string(indexed_not_a_file));
  auto canonical = base::resolve_path(file);
  if (!canonical) return fail(std::string(indexed_resolve_failed) + base::os_error_text(canonical.error()));
  if (*canonical != canonical_path) return fail(std::string(indexed_path_changed));
  if (static_cast<std::uint64_t>(st.st_dev) != dev || static_cast<std::uint64_t>(st.st_ino) != ino)
    return fail(std::string(indexed_file_changed));
  return {};
}

SkillIndexState::SkillIndexState() : SkillIndexState([](const fs::path& home) { return scan_all(home); }) {}

SkillIndexState::SkillIndexState(Scanner scanner) : shared_(std::make_shared<Shared>()) {
  shared_->scanner = std::move(scanner);
}

std::optional<SkillScanResult> SkillIndexState::cached_scan() const {
  auto guard = shared_->lock.lock_shared();
  if (guard.poisoned() || !shared_->snapshot) return std::nullopt;
  return shared_->snapshot->result;
}

namespace {

// Scans that ask for memory back since the trimmer last looked; the
// trimmer runs while this is above zero.
std::atomic<std::uint64_t> g_release_requests{0};

// A scan spreads its parsing over the whole blocking pool, and its caller is
// whichever pool thread was free; each of those threads allocates from a
// malloc arena of its own, and an arena keeps the pages it grew to once the
// scan has freed everything. Scan after scan the process would grow by the
// peak of one scan in one more arena, far beyond what it still uses (a
// window left open all day, rescanning now and then, would take gigabytes).
// So the free pages of every arena go back to the system once no scan has
// ended for kMemoryReleaseDelay: by then the last scan's answer has been
// built and sent, and scans in quick succession do not pay for pages given
// back and taken again in between. It runs on a thread of its own, so that
// neither a scan nor its answer waits for it.
void release_free_memory_soon() {
  if (g_release_requests.fetch_add(1) != 0) return;  // the trimmer runs and will see this request
  auto trim = [] {
    std::uint64_t seen = g_release_requests.load();
    while (true) {
      std::this_thread::sleep_for(kMemoryReleaseDelay);
      std::uint64_t now = g_release_requests.load();
      if (now != seen) {
        seen = now;  // another scan ended meanwhile: wait for a quiet moment
        continue;
      }
      ::malloc_trim(0);
      if (g_release_requests.fetch_sub(now) == now) return;
      seen = g_release_requests.load();
    }
  };
  try {
    std::thread(trim).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the memory stays with the arenas until the next
    // scan asks again.
    g_release_requests = 0;
  }
}

// Runs one scan without holding the lock and stores its snapshot unless an
// invalidation came in meanwhile. The snapshot is handed back either way.
// While it runs, callers with `join` set wait for it rather than scanning
// themselves, as long as no invalidation came in since it began (their
// result would then be older than the change they must see).
std::shared_ptr<const Snapshot> scan_and_store(const fs::path& home, SkillIndexState::Shared& shared, bool join) {
  std::uint64_t started;
  bool poisoned;
  {
    auto guard = shared.lock.lock_shared();
    started = shared.generation;
    poisoned = guard.poisoned();
  }
  std::promise<std::shared_ptr<const Snapshot>> promise;
  std::shared_ptr<SkillIndexState::Shared::InFlight> mine;
  {
    std::unique_lock lock(shared.inflight_mutex);
    auto& running = shared.inflight;
    if (join && !poisoned && running && running->generation == started && running->home == home) {
      auto pending = running->snapshot;
      // The running scan never needs the mutex to finish.
      lock.unlock();
      return pending.get();
    }
    if (!poisoned) {
      mine = std::make_shared<SkillIndexState::Shared::InFlight>();
      mine->home = home;
      mine->generation = started;
      mine->snapshot = promise.get_future().share();
      running = mine;
    }
  }
  // Whatever happens below, the scan stops being the running one, and a
  // caller waiting for it gets its outcome (the snapshot or the exception).
  struct Finish {
    SkillIndexState::Shared& shared;
    std::shared_ptr<SkillIndexState::Shared::InFlight>& mine;
    ~Finish() {
      if (!mine) return;
      std::lock_guard lock(shared.inflight_mutex);
      if (shared.inflight == mine) shared.inflight.reset();
    }
  } finish{shared, mine};
  std::shared_ptr<const Snapshot> snapshot;
  try {
    // The walk runs without any lock held.
    snapshot = std::make_shared<const Snapshot>(build_snapshot(shared.scanner(home)));
  } catch (...) {
    if (mine) promise.set_exception(std::current_exception());
    throw;
  }
  {
    auto guard = shared.lock.lock();
    if (!guard.poisoned() && shared.generation == started) shared.snapshot = snapshot;
  }
  if (mine) promise.set_value(snapshot);
  release_free_memory_soon();
  return snapshot;
}

}  // namespace

SkillScanResult SkillIndexState::scan(const fs::path& home, bool force) const {
  if (!force) {
    if (auto cached = cached_scan()) return std::move(*cached);
  }
  auto snapshot = scan_and_store(home, *shared_, !force);
  return snapshot->result;
}

Result<IndexedSkill> SkillIndexState::find(const fs::path& home, std::string_view skill_path) const {
  PathKey key = path_key(skill_path);
  if (!skill_path.starts_with('/') || key.empty() || key.back() != skill_file_name || !base::is_valid_utf8(key.back()))
    return fail(std::string(skill_path_invalid));
  // The lookup holds one snapshot from start to end: the stored one, taken
  // once under the lock, or, when there is none, the one its own scan
  // built. Checking for a snapshot and looking the skill up in two lock
  // sections would let an invalidation from another command (an install,
  // a save, a move to the Trash, a sync) slip in between and report an
  // existing skill missing without any scan. Snapshots are immutable, so
  // the one held stays whole whatever is stored or dropped meanwhile.
  std::shared_ptr<const Snapshot> snapshot;
  bool poisoned;
  {
    auto guard = shared_->lock.lock_shared();
    poisoned = guard.poisoned();
    if (!poisoned) snapshot = shared_->snapshot;
  }
  // A poisoned index still scans first, as an empty one would, but never
  // answers from what it holds.
  if (!snapshot) snapshot = scan_and_store(home, *shared_, /*join=*/true);
  if (poisoned) return fail(std::string(skill_index_unavailable));
  if (shared_->lookup_hook_for_test) shared_->lookup_hook_for_test();

  std::optional<IndexedSkill> found;
  if (auto it = snapshot->by_path.find(key); it != snapshot->by_path.end()) found = it->second;
  if (!found) return fail(std::string(skill_not_found));
  if (auto valid = found->revalidate(); !valid) {
    invalidate();
    return fail(valid.error());
  }
  return std::move(*found);
}

void SkillIndexState::invalidate() const {
  auto guard = shared_->lock.lock();
  if (guard.poisoned()) return;
  shared_->snapshot.reset();
  ++shared_->generation;
}

void SkillIndexState::poison_for_test() const { shared_->lock.poison_for_test(); }

void SkillIndexState::set_lookup_hook_for_test(std::function<void()> hook) const {
  shared_->lookup_hook_for_test = std::move(hook);
}

SkillScanResult scan_skills_blocking(const SkillIndexState& index, const fs::path& home, bool force) {
  return index.scan(home, force);
}

}  // namespace norvelta::skills
