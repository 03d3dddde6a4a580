#include "sync/sync_feed.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server/api_client.h"
#include "skills/package.h"
#include "support/environment.h"
#include "support/http_server.h"

namespace norvelta::sync {
namespace {

using test_support::http_reply;
using test_support::LoopbackHttpServer;
using test_support::RecordedRequest;

// Waits (without a time limit of its own) until `count` fetches wait.
void until_waiting(const BatchBudget& budget, std::size_t count) {
  while (budget.waiting() != count) std::this_thread::yield();
}

TEST(BatchBudget, AFetchWaitsForRoomThatFetchesInFlightWillGiveBack) {
  BatchBudget budget(100);
  ASSERT_TRUE(budget.reserve(0, 60));
  ASSERT_TRUE(budget.reserve(1, 40));
  bool granted = false;
  std::thread third([&] { granted = budget.reserve(2, 30); });
  until_waiting(budget, 1);
  // Half of the first fetch stays as its kept package; the rest is room.
  budget.settle(60, 25);
  third.join();
  EXPECT_TRUE(granted);
  EXPECT_EQ(budget.held(), 25u + 40u + 30u);
  EXPECT_EQ(budget.peak(), 100u);
}

TEST(BatchBudget, BytesThatKeptPackagesLeaveNoRoomForAreGivenUpWithEveryLaterSkill) {
  BatchBudget budget(100);
  ASSERT_TRUE(budget.reserve(0, 90));
  bool second = true;
  std::thread waiter([&] { second = budget.reserve(1, 30); });
  until_waiting(budget, 1);
  // The first package keeps 80 bytes: nothing in flight could free more.
  budget.settle(90, 80);
  waiter.join();
  EXPECT_FALSE(second);
  EXPECT_FALSE(budget.reserve(2, 10));  // a later skill, though it would fit
  EXPECT_TRUE(budget.reserve(0, 20));   // an earlier one still may
  EXPECT_EQ(budget.held(), 100u);
  // Alone, a request beyond the whole capacity is served.
  BatchBudget empty(100);
  EXPECT_TRUE(empty.reserve(0, 150));
}

// A cloud of `count` synced skills whose documents are about `bytes` long.
struct Cloud {
  std::map<std::string, std::pair<std::string, std::string>> packages;  // key -> (record, document)
  std::vector<server::SyncedSkill> summaries;
  LoopbackHttpServer server;

  Cloud(int count, std::size_t bytes) : server([this](const RecordedRequest& r) { return answer(r); }) {
    for (int i = 0; i < count; ++i) {
      std::string key = "skill-" + std::to_string(i);
      std::vector<skills::DecodedFile> files = {{"SKILL.md", std::string(bytes / 4 * 3, 'a' + i % 26)}};
      std::string sha = skills::package_hash(files);
      std::string document = R"({"sha256":")" + sha + R"(","files":[{"path":"SKILL.md","dataBase64":")" +
                             skills::encode_package_files(files)[0].data_base64 + R"("}]})";
      std::string record = R"({"name":")" + key + R"(","description":"d","installTarget":"agents","sha256":")" + sha +
                           R"(","revision":1,"url":"/api/v1/delivery/packages/)" + key + "/" + sha +
                           R"(?token=t","expiresAt":"2030-01-01T00:00:00Z"})";
      packages[key] = {record, document};
      summaries.push_back({key, key, "d", skills::InstallTarget::agents, sha, true, 1});
    }
  }

  test_support::ScriptedReply answer(const RecordedRequest& r) const {
    constexpr std::string_view records = "/api/v1/sync/skills/";
    constexpr std::string_view documents = "/api/v1/delivery/packages/";
    if (r.target.starts_with(records)) {
      std::string key = r.target.substr(records.size(), r.target.find("/download") - records.size());
      return http_reply(200, packages.at(key).first);
    }
    std::string key = r.target.substr(documents.size());
    return http_reply(200, packages.at(key.substr(0, key.find('/'))).second);
  }
};

// However many documents a batch could ask for at once, it never reserves
// more than its budget; the skills it leaves come with the next batch, so
// every package still arrives once, in order.
TEST(FetchBatch, HoldsItsBudgetAndLeavesTheRestForTheNextBatch) {
  constexpr std::size_t kDocument = 64 * 1024;
  Cloud cloud(24, kDocument);
  static const base::MapEnvironment no_variables;
  server::ApiClientSettings settings;
  settings.origin = cloud.server.origin();
  settings.environment = &no_variables;
  auto api = server::ApiClient::create({}, settings);
  ASSERT_TRUE(api);
  std::vector<const server::SyncedSkill*> wanted;
  for (const auto& summary : cloud.summaries) wanted.push_back(&summary);

  // Room for a few documents in flight, and for fewer kept packages than
  // the batch asks for. The batch's first skill is served even when later
  // skills' packages fill the budget (the batch would bring nothing
  // otherwise), so the most ever held is the capacity plus that one
  // document's share (its record's fields add a few hundred bytes).
  const std::uint64_t capacity = 5 * kDocument * kDocumentMemoryFactor;
  const std::uint64_t first_share = (kDocument + 1024) * kDocumentMemoryFactor;
  std::vector<std::string> arrived;
  std::size_t batches = 0;
  for (std::size_t first = 0; first < wanted.size(); ++batches) {
    BatchBudget budget(capacity);
    FetchedBatch batch = fetch_batch(*api, "token", wanted, first, &budget);
    ASSERT_FALSE(batch.error) << *batch.error;
    ASSERT_FALSE(batch.packages.empty());
    EXPECT_LE(budget.peak(), capacity + first_share);
    for (const auto& package : batch.packages) arrived.push_back(package.name);
    first += batch.packages.size();
  }
  EXPECT_GT(batches, 1u);
  std::vector<std::string> expected;
  for (const auto& summary : cloud.summaries) expected.push_back(summary.skill_key);
  EXPECT_EQ(arrived, expected);
}

}  // namespace
}  // namespace norvelta::sync
