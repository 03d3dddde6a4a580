#pragma once
// The two values that the updater writes and the cloud client reads for
// every request: the sequence of the web bundle on screen (1 is the
// interface built into the program) and whether a signed update policy has
// been verified. Copies share the same two values; each is read and written
// atomically, without a lock. The type lives here, below both, so that the
// cloud client does not depend on the updater.
#include <atomic>
#include <cstdint>
#include <memory>

namespace norvelta::base {

class RuntimeVersionState {
 public:
  // Fresh handles: web_sequence 1, policy_verified false.
  RuntimeVersionState();

  std::uint64_t web_sequence() const { return web_sequence_->load(std::memory_order_acquire); }
  void set_web_sequence(std::uint64_t value) const { web_sequence_->store(value, std::memory_order_release); }
  bool policy_verified() const { return policy_verified_->load(std::memory_order_acquire); }
  void set_policy_verified(bool value) const { policy_verified_->store(value, std::memory_order_release); }

  // The raw shared handles, for holders that keep only one of the two.
  const std::shared_ptr<std::atomic<std::uint64_t>>& web_sequence_handle() const { return web_sequence_; }
  const std::shared_ptr<std::atomic<bool>>& policy_verified_handle() const { return policy_verified_; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> web_sequence_;
  std::shared_ptr<std::atomic<bool>> policy_verified_;
};

}  // namespace norvelta::base
