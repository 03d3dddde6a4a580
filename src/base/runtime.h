#pragma once
// The async runtime: one pool of worker threads for command tasks and a
// second, larger pool for blocking jobs (disk walks, child processes), so a
// slow scan or agent probe never occupies a thread that a cloud command or
// another quick task needs. Both pools are joined when the runtime ends.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace norvelta::base {

// Gives the calling blocking-pool thread (once) a lower scheduling priority
// (nice +10), which the threads it starts inherit. Disk walks and parsing
// may then use every idle core, yet the window, the bridge and quick command
// tasks still get the processor at once when they need it.
void lower_blocking_thread_priority();

class Runtime {
 public:
  // 0 task threads means one per processor (at least 2). The blocking pool
  // is fixed-size; 32 threads is far more than the jobs of one window keep
  // busy at once, and idle threads cost only their stacks.
  explicit Runtime(std::size_t task_threads = 0, std::size_t blocking_threads = 32);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::thread_pool& tasks() { return *tasks_; }
  boost::asio::thread_pool& blocking() { return *blocking_; }

  // Queues `work` on the task pool / the blocking pool. Work still queued
  // when the runtime shuts down is destroyed without running; owners of a
  // pending answer notice that through their destructors.
  template <class F>
  void post_task(F&& work) {
    boost::asio::post(*tasks_, std::forward<F>(work));
  }
  template <class F>
  void post_blocking(F&& work) {
    boost::asio::post(*blocking_, [work = std::forward<F>(work)]() mutable {
      lower_blocking_thread_priority();
      work();
    });
  }

  // Lets running work finish, drops what has not started and joins every
  // thread. Idempotent; the destructor calls it.
  void shutdown();

 private:
  std::unique_ptr<boost::asio::thread_pool> tasks_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;
};

// The text that describes a job that did not complete, for the
// "... stopped unexpectedly: " answers: "the job failed: <message>" for an
// exception with a message, "the job failed" without one, and
// "the job was cancelled" for a job the runtime dropped before it ran.
std::string describe_failed_job(const std::exception_ptr& failure);
inline constexpr const char* kCancelledJobText = "the job was cancelled";

}  // namespace norvelta::base
