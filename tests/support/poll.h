#pragma once
// Waiting, within a bound, for something another process or thread does.
#include <chrono>
#include <functional>
#include <thread>

namespace norvelta::test_support {

// Checks `done` every `step` until it holds (true) or `limit` has passed
// (false, after one last check).
inline bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace norvelta::test_support
