#pragma once
// What a full sync asks the cloud for, before it installs anything: a page
// of the change feed, checked and folded into the skills it wants, and
// those skills' packages, fetched and checked in batches. Only requests:
// nothing on disk changes, so all of it may run ahead of the installs
// (sync/sync_pipeline.h).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/records.h"
#include "server/sync_records.h"
#include "skills/package.h"

namespace norvelta::server {
class ApiClient;
}  // namespace norvelta::server

namespace norvelta::sync {

inline constexpr std::size_t kMaxChangePageBytes = 2097152;
// At most this many skills, and about this many bytes of decoded files, are
// held in memory for one group install.
inline constexpr std::size_t kBatchSkills = 64;
inline constexpr std::uint64_t kBatchBytes = 64ull << 20;
// The memory one batch may take for the package documents it is reading
// and the packages it keeps. A document is counted at this many times its
// length while it is read and checked: its text, the parser's copy of its
// strings and the record's strings live together for a moment (the decoded
// files, three quarters of the Base64, come after the text is gone).
inline constexpr std::uint64_t kBatchMemory = 192ull << 20;
inline constexpr std::uint64_t kDocumentMemoryFactor = 3;

// The memory of one batch, shared by its fetches: a fetch reserves what its
// document may take before it reads the body, and once its package is
// checked keeps what the package holds and gives the rest back. A fetch
// waits while others are in flight and its bytes do not fit; when they
// cannot fit even once every fetch in flight has settled (the rest is held
// by kept packages), it gives up, and so does every fetch of a later skill:
// those skills are left for the next batch, which keeps the fetched ones a
// prefix of the skills asked for.
class BatchBudget {
 public:
  explicit BatchBudget(std::uint64_t capacity) : capacity_(capacity) {}
  BatchBudget(const BatchBudget&) = delete;
  BatchBudget& operator=(const BatchBudget&) = delete;

  // Waits until `bytes` more fit for the fetch of the `index`-th skill of
  // the batch; false when that fetch gives up. Once nothing is in flight,
  // the batch's first skill (index 0) is served even when the bytes do not
  // fit, so that every batch brings at least one package; so is any
  // request while nothing at all is held. The most ever held is thus the
  // capacity plus the first skill's document.
  [[nodiscard]] bool reserve(std::size_t index, std::uint64_t bytes);
  // Ends a granted reservation of `reserved` bytes: `kept` of them stay
  // held for the rest of the batch, the others are given back.
  void settle(std::uint64_t reserved, std::uint64_t kept);

  std::uint64_t capacity() const { return capacity_; }
  // Bytes held now, and the most ever held at once.
  std::uint64_t held() const;
  std::uint64_t peak() const;
  // Fetches waiting in reserve() now.
  std::size_t waiting() const;

 private:
  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t held_ = 0;
  std::uint64_t peak_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t waiting_ = 0;
  std::optional<std::size_t> gave_up_;
};

// A page's changes have portable keys, cursors that rise above the one
// asked for and revisions above zero; its next cursor is its last change's.
[[nodiscard]] Status validate_change_set(const server::ChangeSet& page, std::string_view request_cursor);

// A delivered package checked against the skill's summary, then validated
// as a remote package of that skill.
[[nodiscard]] Result<skills::ValidatedPackage> validate_sync_package(server::DeliveredPackage delivered,
                                                                     const server::SyncedSkill& skill);

// Packages of one group install, fetched and checked before the installer
// lock is taken.
struct FetchedBatch {
  // Where the batch starts among the page's wanted skills.
  std::size_t first = 0;
  // Packages of wanted[first...], a prefix of the skills asked for, in order.
  std::vector<skills::ValidatedPackage> packages;
  // The failure of the skill after the last package, when one stopped the
  // batch.
  std::optional<std::string> error;
};

// Fetches the packages of wanted[first...] (one batch) from a few threads
// at once and checks each against its summary, as a sequential run does
// before it installs a skill. The batch ends before the first skill whose
// fetch or check failed; that failure is returned with it. Its memory is
// bounded by `budget` (one of kBatchMemory when none is given), which is
// used for this batch only.
FetchedBatch fetch_batch(const server::ApiClient& api, std::string_view token,
                         const std::vector<const server::SyncedSkill*>& wanted, std::size_t first,
                         BatchBudget* budget = nullptr);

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
// order; then fetches the first batch of packages.
PagePlan plan_page(const server::ApiClient& api, std::string_view token, const std::string& cursor);

}  // namespace norvelta::sync
