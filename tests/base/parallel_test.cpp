// Parallel loops and work started ahead on the runtime's blocking pool:
// every index runs once, the width holds, failures come back to the caller,
// and a loop started where every pool thread is taken (nested loops, tasks
// of the pool itself) still finishes.
#include "base/parallel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.h"

namespace norvelta::base {
namespace {

using namespace std::chrono_literals;

// Jobs that wait (up to a limit) until `width` of them run at once, and
// note the most that ever did.
struct Overlap {
  explicit Overlap(std::size_t width) : width(width) {}
  void enter() {
    std::unique_lock hold(mutex);
    most = std::max(most, ++inside);
    changed.notify_all();
    changed.wait_for(hold, 10s, [&] { return most >= width; });
    --inside;
  }
  std::size_t width;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t inside = 0;
  std::size_t most = 0;
};

TEST(ParallelFor, RunsEveryIndexOnceOnAtMostItsWidth) {
  for (bool with_runtime : {false, true}) {
    std::optional<Runtime> runtime;
    if (with_runtime) runtime.emplace(2, 8);
    for (std::size_t width : {0u, 1u, 3u, 6u}) {
      std::vector<std::atomic<int>> runs(200);
      Overlap overlap(std::max<std::size_t>(width, 1));
      parallel_for(runs.size(), width, [&](std::size_t i) {
        if (i % 20 == 0) overlap.enter();
        runs[i].fetch_add(1);
      });
      for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
      EXPECT_EQ(overlap.most, std::max<std::size_t>(width, 1)) << "width " << width;
    }
  }
  parallel_for(0, 4, [](std::size_t) { FAIL() << "no index to run"; });
}

TEST(ParallelFor, NeverWidensPastItsBound) {
  Runtime runtime(2, 32);
  std::atomic<std::size_t> inside{0}, most{0};
  parallel_for(2000, 64, [&](std::size_t) {
    std::size_t now = ++inside;
    for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::yield();
    --inside;
  });
  EXPECT_LE(most.load(), kMostParallelWidth);
}

TEST(ParallelFor, AFailedJobReachesTheCallerAfterTheStartedOnesFinish) {
  Runtime runtime(2, 4);
  std::atomic<int> running{0};
  try {
    parallel_for(1000, 4, [&](std::size_t i) {
      ++running;
      if (i == 10) throw std::runtime_error("job 10 failed");
      std::this_thread::sleep_for(100us);
      --running;
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "job 10 failed");
  }
  // Only the failed job is still counted: every other one had finished.
  EXPECT_EQ(running.load(), 1);
}

TEST(ParallelFor, LoopsFromEveryThreadOfTheBlockingPoolAndNestedLoopsFinish) {
  // Two blocking threads, both running a loop whose jobs run loops: no
  // helper can get a thread, so each caller does its work alone.
  Runtime runtime(1, 2);
  std::atomic<std::size_t> done{0};
  std::vector<std::future<void>> loops;
  for (int t = 0; t < 2; ++t) {
    auto finished = std::make_shared<std::promise<void>>();
    loops.push_back(finished->get_future());
    runtime.post_blocking([&done, finished] {
      parallel_for(50, 8, [&](std::size_t) { parallel_for(20, 4, [&](std::size_t) { ++done; }); });
      finished->set_value();
    });
  }
  for (auto& loop : loops) loop.get();
  EXPECT_EQ(done.load(), 2u * 50 * 20);
}

TEST(Ahead, RunsBesideTheCallerOrOnItWhenThePoolIsBusy) {
  {
    Runtime runtime(1, 2);
    std::promise<std::thread::id> started;
    Ahead<std::thread::id> ahead([&] {
      started.set_value(std::this_thread::get_id());
      return std::this_thread::get_id();
    });
    // A helper takes it without the caller asking.
    auto helper = started.get_future().get();
    EXPECT_NE(helper, std::this_thread::get_id());
    EXPECT_EQ(ahead.get(), helper);
  }
  {
    // Every blocking thread waits for the work the caller starts ahead.
    Runtime runtime(1, 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    runtime.post_blocking([released] { released.wait(); });
    Ahead<std::thread::id> ahead([] { return std::this_thread::get_id(); });
    EXPECT_EQ(ahead.get(), std::this_thread::get_id());
    release.set_value();
  }
  {
    Runtime runtime(1, 2);
    Ahead<int> failing([]() -> int { throw std::runtime_error("ahead failed"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
  }
  {
    // Dropped or replaced, started work is waited for; work no helper has
    // started does not run at all.
    Runtime runtime(1, 1);
    std::atomic<int> finished{0};
    std::promise<void> started;
    Ahead<int> slow([&] {
      started.set_value();
      std::this_thread::sleep_for(5ms);
      return ++finished;
    });
    started.get_future().wait();
    // The only blocking thread is taken next, once the slow work is done.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    runtime.post_blocking([released] { released.wait(); });
    slow = Ahead<int>([&] { return finished += 10; });
    EXPECT_EQ(finished.load(), 1);
    {
      Ahead<int> dropped([&] { return finished += 100; });
    }
    slow = Ahead<int>();
    release.set_value();
    runtime.shutdown();
    EXPECT_EQ(finished.load(), 1);
  }
}

}  // namespace
}  // namespace norvelta::base
