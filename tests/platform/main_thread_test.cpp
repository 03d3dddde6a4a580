// The main-thread rule: which thread counts as the main one, the check that
// ends a test build on a call from any other thread, and the hop that hands
// work from a worker to the main loop without ever running it on the worker.
#include "platform/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/main_loop.h"

namespace norvelta::platform {
namespace {

TEST(MainThread, TellsTheMainThreadFromAWorker) {
  EXPECT_TRUE(on_main_thread());
  bool worker = true;
  std::thread([&] { worker = on_main_thread(); }).join();
  EXPECT_FALSE(worker);
  // On the main thread the check lets the call through.
  assert_main_thread("the test");
}

TEST(MainThreadDeathTest, TheCheckEndsTheProcessOffTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] { assert_main_thread("the clipboard copy"); }).join(),
               "the clipboard copy was called off the main thread");
}

TEST(MainThread, WorkFromAWorkerRunsOnTheMainLoopEvenWhenNoThreadOwnsIt) {
  // Nobody iterates the default context while the worker hands its work
  // over: g_main_context_invoke would acquire it and run the work right
  // there, on the worker.
  std::atomic<bool> ran = false;
  std::atomic<bool> ran_on_main = false;
  std::thread([&] {
    run_on_main_thread([&] {
      ran_on_main = on_main_thread();
      ran = true;
    });
  }).join();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(test_support::spin_until([&] { return ran.load(); }));
  EXPECT_TRUE(ran_on_main);
}

}  // namespace
}  // namespace norvelta::platform
