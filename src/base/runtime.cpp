#include "base/runtime.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/parallel.h"

namespace norvelta::base {

namespace {

std::size_t default_task_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::max<std::size_t>(2, n == 0 ? 2 : n);
}

// glibc gives each thread that allocates while others do an arena of its
// own, up to eight per core, and an arena keeps the top of what it once
// held. A forced scan spreads its parsing over whichever pool threads are
// free, so over a day of "Rescan" presses every one of the blocking pool's
// threads would come to hold an arena of its own: the process grew by each
// arena's remains although almost nothing in them was in use. One arena per
// core keeps the scan's threads as fast (they rarely meet in one arena) and
// bounds what stays behind to what one scan's width needs.
//
// Large blocks are another matter. glibc serves a block from the system
// (mmap) only while it is above a threshold that it raises to the size of
// every such block freed, up to 32 MiB; after one package document has come
// and gone, the next ones (tens of megabytes of text, strings and decoded
// files) land in the arenas instead, whose freed middle the system never
// gets back. A sync batch, which counts what its documents hold against its
// memory budget, then grew well past that budget in resident memory. A
// fixed threshold keeps every block of a megabyte or more a mapping of its
// own, returned when it is freed.
constexpr int kLargeBlockBytes = 1 << 20;

void tune_malloc() {
  static const bool tuned = [] {
    bool arenas = mallopt(M_ARENA_MAX, static_cast<int>(default_task_threads())) == 1;
    bool large = mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes) == 1;
    return arenas && large;
  }();
  (void)tuned;
}

}  // namespace

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : tasks_(std::make_unique<boost::asio::thread_pool>(task_threads == 0 ? default_task_threads() : task_threads)),
      blocking_(std::make_unique<boost::asio::thread_pool>(std::max<std::size_t>(1, blocking_threads))) {
  tune_malloc();
  detail::attach_blocking_pool(this);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // Blocking jobs usually hand their outcome back to a task, so they stop
  // first; then the task pool. stop() drops what has not started; join()
  // waits for what is running. Parallel loops stop sending helpers here
  // first (their callers do the rest of the work themselves).
  detail::detach_blocking_pool(this);
  if (blocking_) {
    blocking_->stop();
    blocking_->join();
  }
  if (tasks_) {
    tasks_->stop();
    tasks_->join();
  }
}

void lower_blocking_thread_priority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  // On Linux the nice value belongs to each thread; errors (a sandbox that
  // forbids it) leave the thread as it was.
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  errno = 0;
  int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), std::min(current + 10, 19));
}

std::string describe_failed_job(const std::exception_ptr& failure) {
  if (!failure) return kCancelledJobText;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::string what = e.what();
    if (what.empty()) return "the job failed";
    return "the job failed: " + what;
  } catch (...) {
    return "the job failed";
  }
}

}  // namespace norvelta::base
