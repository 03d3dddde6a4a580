#pragma once
// Mutexes that remember a failure. When a guard is destroyed while an
// exception is unwinding the stack, the data it protected may be half
// updated; the lock is then "poisoned". Later takers still acquire it (so
// nothing dead-locks) but see poisoned() and can refuse to trust the data.
#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace norvelta::base {

namespace detail {

// The exclusive guard of both mutexes below. `Owner` keeps the lock in
// `mutex_` and its poisoned flag in `poisoned_`.
template <class Owner>
class PoisoningGuard {
 public:
  PoisoningGuard(PoisoningGuard&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)), poisoned_(other.poisoned_), exceptions_(other.exceptions_) {}
  PoisoningGuard(const PoisoningGuard&) = delete;
  PoisoningGuard& operator=(const PoisoningGuard&) = delete;
  PoisoningGuard& operator=(PoisoningGuard&&) = delete;
  ~PoisoningGuard() { unlock(); }

  // Whether the lock was poisoned when this guard took it (or has been
  // poisoned by this holder since).
  bool poisoned() const { return poisoned_; }

  // Releases early; poisons first when an exception is unwinding past us.
  void unlock() {
    if (!mutex_) return;
    // More exceptions in flight than when we took the lock means this
    // holder is being unwound mid-update.
    if (std::uncaught_exceptions() > exceptions_) {
      mutex_->poisoned_.store(true, std::memory_order_release);
      poisoned_ = true;
    }
    std::exchange(mutex_, nullptr)->mutex_.unlock();
  }

 private:
  friend Owner;
  explicit PoisoningGuard(Owner* mutex)
      : mutex_(mutex), poisoned_(mutex->is_poisoned()), exceptions_(std::uncaught_exceptions()) {}
  Owner* mutex_;
  bool poisoned_;
  int exceptions_;
};

}  // namespace detail

class PoisonableMutex {
 public:
  using Guard = detail::PoisoningGuard<PoisonableMutex>;

  PoisonableMutex() = default;
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  Guard lock() {
    mutex_.lock();
    return Guard(this);
  }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Test hook: poisons the lock as a failed holder would.
  void poison_for_test() { poisoned_.store(true, std::memory_order_release); }

 private:
  friend Guard;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

class PoisonableSharedMutex {
 public:
  // Exclusive (writer) guard: poisons when destroyed during unwinding.
  using Guard = detail::PoisoningGuard<PoisonableSharedMutex>;

  // Shared (reader) guard. Readers cannot leave the data half written, so
  // their unwinding does not poison; they still report an earlier poisoning.
  class SharedGuard {
   public:
    SharedGuard(SharedGuard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)), poisoned_(other.poisoned_) {}
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;
    SharedGuard& operator=(SharedGuard&&) = delete;
    ~SharedGuard() { unlock(); }
    bool poisoned() const { return poisoned_; }
    void unlock();

   private:
    friend class PoisonableSharedMutex;
    explicit SharedGuard(PoisonableSharedMutex* mutex);
    PoisonableSharedMutex* mutex_;
    bool poisoned_;
  };

  PoisonableSharedMutex() = default;
  PoisonableSharedMutex(const PoisonableSharedMutex&) = delete;
  PoisonableSharedMutex& operator=(const PoisonableSharedMutex&) = delete;

  Guard lock() {
    mutex_.lock();
    return Guard(this);
  }
  SharedGuard lock_shared() {
    mutex_.lock_shared();
    return SharedGuard(this);
  }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void poison_for_test() { poisoned_.store(true, std::memory_order_release); }

 private:
  friend Guard;
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace norvelta::base
