#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/runtime.h"

namespace norvelta::base {

namespace detail {

// One piece of parallel work: the indices still to claim, and the helpers
// inside it. Helpers hold it by shared_ptr, so one that starts late finds
// it closed and leaves without touching the job, which lives in the
// caller's frame.
struct Fanout {
  Fanout(std::size_t count, const std::function<void(std::size_t)>* job) : count(count), job(job) {}

  // Runs claimed jobs until none is left (or one failed).
  void run_claimed() {
    for (std::size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) {
      try {
        (*job)(i);
      } catch (...) {
        std::lock_guard hold(mutex);
        if (!error) error = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  }

  // A helper on the pool: joins unless the work is closed already.
  void help() {
    {
      std::lock_guard hold(mutex);
      if (closed) return;
      ++active;
    }
    run_claimed();
    std::lock_guard hold(mutex);
    if (--active == 0) idle.notify_all();
  }

  // The caller: takes part, then closes the work to helpers still queued and
  // waits for those inside it.
  void finish() {
    run_claimed();
    std::unique_lock hold(mutex);
    closed = true;
    idle.wait(hold, [this] { return active == 0; });
    if (error) std::rethrow_exception(std::exchange(error, nullptr));
  }

  // The caller no longer wants the work: what no helper has started is
  // dropped; what one has is waited for.
  void abandon() {
    failed.store(true, std::memory_order_relaxed);
    std::unique_lock hold(mutex);
    closed = true;
    idle.wait(hold, [this] { return active == 0; });
  }

  const std::size_t count;
  const std::function<void(std::size_t)>* const job;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t active = 0;
  bool closed = false;
  std::exception_ptr error;
};

namespace {

std::mutex g_pools_mutex;
std::vector<Runtime*> g_runtimes;  // alive, latest last

// Programs without a runtime: a pool of their own, as wide as a runtime's
// blocking pool, made on first use and kept to the end of the process.
boost::asio::thread_pool& fallback_pool() {
  static auto* pool = new boost::asio::thread_pool(32);
  return *pool;
}

void post_helpers(const std::shared_ptr<Fanout>& fanout, std::size_t helpers) {
  std::lock_guard hold(g_pools_mutex);
  for (std::size_t i = 0; i < helpers; ++i) {
    auto help = [fanout] { fanout->help(); };
    if (!g_runtimes.empty()) {
      g_runtimes.back()->post_blocking(std::move(help));
    } else {
      boost::asio::post(fallback_pool(), std::move(help));
    }
  }
}

}  // namespace

void attach_blocking_pool(Runtime* runtime) {
  std::lock_guard hold(g_pools_mutex);
  g_runtimes.push_back(runtime);
}

void detach_blocking_pool(Runtime* runtime) {
  std::lock_guard hold(g_pools_mutex);
  std::erase(g_runtimes, runtime);
}

}  // namespace detail

void parallel_for(std::size_t count, std::size_t width, const std::function<void(std::size_t)>& job) {
  std::size_t threads = std::min({std::max<std::size_t>(width, 1), kMostParallelWidth, count});
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) job(i);
    return;
  }
  auto fanout = std::make_shared<detail::Fanout>(count, &job);
  detail::post_helpers(fanout, threads - 1);
  fanout->finish();
}

BackgroundWork::BackgroundWork(std::function<void()> work)
    : job_([work = std::move(work)](std::size_t) { work(); }), fanout_(std::make_shared<detail::Fanout>(1, &job_)) {
  detail::post_helpers(fanout_, 1);
}

BackgroundWork::~BackgroundWork() {
  if (!waited_) fanout_->abandon();
}

void BackgroundWork::wait() {
  if (waited_) return;
  waited_ = true;
  fanout_->finish();
}

}  // namespace norvelta::base
