#include "base/locks.h"

namespace norvelta::base {

PoisonableMutex::Guard::Guard(PoisonableMutex* mutex)
    : mutex_(mutex), poisoned_(mutex->is_poisoned()), exceptions_(std::uncaught_exceptions()) {}

void PoisonableMutex::Guard::unlock() {
  if (!mutex_) return;
  // More exceptions in flight than when we took the lock means this holder
  // is being unwound mid-update.
  if (std::uncaught_exceptions() > exceptions_) {
    mutex_->poisoned_.store(true, std::memory_order_release);
    poisoned_ = true;
  }
  std::exchange(mutex_, nullptr)->mutex_.unlock();
}

PoisonableSharedMutex::Guard::Guard(PoisonableSharedMutex* mutex)
    : mutex_(mutex), poisoned_(mutex->is_poisoned()), exceptions_(std::uncaught_exceptions()) {}

void PoisonableSharedMutex::Guard::unlock() {
  if (!mutex_) return;
  if (std::uncaught_exceptions() > exceptions_) {
    mutex_->poisoned_.store(true, std::memory_order_release);
    poisoned_ = true;
  }
  std::exchange(mutex_, nullptr)->mutex_.unlock();
}

PoisonableSharedMutex::SharedGuard::SharedGuard(PoisonableSharedMutex* mutex)
    : mutex_(mutex), poisoned_(mutex->is_poisoned()) {}

void PoisonableSharedMutex::SharedGuard::unlock() {
  if (!mutex_) return;
  std::exchange(mutex_, nullptr)->mutex_.unlock_shared();
}

}  // namespace norvelta::base
