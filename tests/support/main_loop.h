#pragma once
// Running the GLib main loop of the test's main thread the way the
// application does, within bounds.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace norvelta::test_support {

// Runs the main loop until `done` holds (true) or `limit` passes (false).
inline bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Runs `work` on a worker thread while this (main) thread iterates the
// main loop, and returns once the work has finished.
inline void run_on_worker(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  worker.join();
}

}  // namespace norvelta::test_support
