#pragma once
// Starting the programs the user keeps (agents in a terminal, applications,
// the file manager, the browser) at the application's normal scheduling
// priority. Blocking-pool threads lower their own priority for background
// work, and a child process inherits the priority of the thread that starts
// it; an unprivileged process cannot raise it again afterwards. So these
// children are started from one thread that never lowers its priority: it
// is created while the program starts, before any pool thread exists.
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace norvelta::platform {

// Runs `job` on the normal-priority launcher thread and waits for it to
// finish; an exception it throws is rethrown here. Threads that `job`
// starts inherit the normal priority too. Called on the launcher thread
// itself (or when that thread could not be created) it runs in place.
void run_on_launcher_thread(const std::function<void()>& job);

// The same for a job with a result.
template <class F>
auto at_normal_priority(F&& job) -> decltype(job()) {
  std::optional<decltype(job())> result;
  run_on_launcher_thread([&] { result.emplace(job()); });
  return std::move(*result);
}

}  // namespace norvelta::platform
