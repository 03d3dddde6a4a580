#include "base/locks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace norvelta::base {
namespace {

template <class Mutex>
void throw_while_holding(Mutex& mutex) {
  try {
    auto guard = mutex.lock();
    throw std::runtime_error("fail mid-update");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonableMutex, UnwindingPoisonsButLaterTakersStillAcquire) {
  PoisonableMutex mutex;
  {
    auto guard = mutex.lock();
    EXPECT_FALSE(guard.poisoned());
  }
  EXPECT_FALSE(mutex.is_poisoned());
  throw_while_holding(mutex);
  EXPECT_TRUE(mutex.is_poisoned());
  // Still acquirable from another thread: no dead lock after a failure.
  bool seen = false;
  std::thread([&] { seen = mutex.lock().poisoned(); }).join();
  EXPECT_TRUE(seen);
}

TEST(PoisonableMutex, GuardTakenInsideACatchBlockDoesNotPoison) {
  // A guard built while an exception is already in flight (inside a
  // destructor during unwinding) must only poison on a *new* exception.
  PoisonableMutex mutex;
  struct Cleanup {
    PoisonableMutex& m;
    ~Cleanup() { auto guard = m.lock(); }
  };
  try {
    Cleanup cleanup{mutex};
    throw std::runtime_error("x");
  } catch (...) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonableMutex, TestHookPoisons) {
  PoisonableMutex mutex;
  mutex.poison_for_test();
  EXPECT_TRUE(mutex.lock().poisoned());
}

TEST(PoisonableSharedMutex, WriterUnwindingPoisonsReadersDoNot) {
  PoisonableSharedMutex mutex;
  try {
    auto reader = mutex.lock_shared();
    throw std::runtime_error("reader failure");
  } catch (...) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
  throw_while_holding(mutex);
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_TRUE(mutex.lock_shared().poisoned());
  EXPECT_TRUE(mutex.lock().poisoned());

  PoisonableSharedMutex hooked;
  hooked.poison_for_test();
  EXPECT_TRUE(hooked.lock_shared().poisoned());
}

}  // namespace
}  // namespace norvelta::base
