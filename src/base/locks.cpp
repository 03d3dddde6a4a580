#include "base/locks.h"

namespace norvelta::base {

PoisonableSharedMutex::SharedGuard::SharedGuard(PoisonableSharedMutex* mutex)
    : mutex_(mutex), poisoned_(mutex->is_poisoned()) {}

void PoisonableSharedMutex::SharedGuard::unlock() {
  if (!mutex_) return;
  std::exchange(mutex_, nullptr)->mutex_.unlock_shared();
}

}  // namespace norvelta::base
