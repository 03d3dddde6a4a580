#pragma once
// Parallel work on the runtime's blocking pool: one loop (parallel_for) and
// one piece of work started ahead of the moment its result is needed
// (Ahead). Neither starts threads of its own.
//
// The thread that asks takes part in the work, and it waits only for
// helpers that are already running part of it, never for a free place on
// the pool: a helper that only gets a thread once the work is done finds
// nothing left and returns. So a loop started from a task of the blocking
// pool, or from inside another loop, cannot deadlock, even with every
// thread of the pool busy; it then runs on the caller alone.
//
// The pool is that of the process's runtime (the latest one alive). A
// program without one (tests, benchmarks) gets a small pool of its own,
// made on first use.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace norvelta::base {

class Runtime;

namespace detail {
struct Fanout;
}  // namespace detail

// A loop never runs on more threads than this, the caller included.
inline constexpr std::size_t kMostParallelWidth = 16;

// Runs job(i) for every i below `count`, on up to `width` threads at once
// (the caller and width - 1 helpers; width 0 counts as 1). Indices are
// claimed in increasing order. The first exception a job throws is rethrown
// here once every started job has finished; indices not claimed by then
// are skipped.
void parallel_for(std::size_t count, std::size_t width, const std::function<void(std::size_t)>& job);

// Work started now on a helper of the pool, or run by the thread that waits
// for it when no helper had taken it by then. wait() returns once it has
// run and rethrows its exception. Destroyed without a wait(), the work is
// dropped unless a helper has started it, which is then waited for (the
// work may hold references to the caller's frame).
class BackgroundWork {
 public:
  explicit BackgroundWork(std::function<void()> work);
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  void wait();

 private:
  std::function<void(std::size_t)> job_;
  std::shared_ptr<detail::Fanout> fanout_;
  bool waited_ = false;
};

// A value computed ahead: like a future of std::async, without a thread of
// its own. get() once; destroying or reassigning a valid Ahead drops its
// work or waits for it, as for BackgroundWork.
template <class T>
class Ahead {
 public:
  Ahead() = default;
  template <class F>
  explicit Ahead(F make) : value_(std::make_unique<std::optional<T>>()) {
    work_ = std::make_unique<BackgroundWork>(
        [slot = value_.get(), make = std::move(make)]() mutable { slot->emplace(make()); });
  }
  Ahead(Ahead&& other) noexcept = default;
  Ahead& operator=(Ahead&& other) noexcept {
    if (this != &other) {
      work_.reset();  // waits before the value's storage goes
      value_ = std::move(other.value_);
      work_ = std::move(other.work_);
    }
    return *this;
  }
  ~Ahead() { work_.reset(); }

  bool valid() const { return work_ != nullptr; }
  T get() {
    auto value = std::move(value_);
    auto work = std::move(work_);
    work->wait();
    return std::move(**value);
  }

 private:
  // Declared first so it goes last: the work writes into it.
  std::unique_ptr<std::optional<T>> value_;
  std::unique_ptr<BackgroundWork> work_;
};

namespace detail {
// The runtime registers its blocking pool while it lives.
void attach_blocking_pool(Runtime* runtime);
void detach_blocking_pool(Runtime* runtime);
}  // namespace detail

}  // namespace norvelta::base
