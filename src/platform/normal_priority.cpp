#include "platform/normal_priority.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace norvelta::platform {
namespace {

class LauncherThread {
 public:
  LauncherThread() {
    try {
      thread_ = std::thread([this] { loop(); });
      id_ = thread_.get_id();
      // The thread lives as long as the process; it only ever waits.
      thread_.detach();
    } catch (const std::system_error&) {
      // Without a thread the jobs run in place: still correct on threads
      // whose priority was never lowered.
    }
  }

  void run(const std::function<void()>& job) {
    if (id_ == std::thread::id() || std::this_thread::get_id() == id_) {
      job();
      return;
    }
    std::packaged_task<void()> task(job);
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    ready_.notify_one();
    done.get();
  }

 private:
  void loop() {
    for (;;) {
      std::packaged_task<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        task = std::move(jobs_.front());
        jobs_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<void()>> jobs_;
  std::thread thread_;
  std::thread::id id_;
};

LauncherThread& launcher() {
  // Never destroyed: the thread may still wait on it while the process ends.
  static auto* thread = new LauncherThread;
  return *thread;
}

// Created during static initialisation, on the main thread, so the thread
// starts with the priority the program itself was given.
[[maybe_unused]] const bool launcher_started = (launcher(), true);

}  // namespace

void run_on_launcher_thread(const std::function<void()>& job) { launcher().run(job); }

}  // namespace norvelta::platform
