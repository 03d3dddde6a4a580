#include "base/runtime_version_state.h"

namespace norvelta::base {

RuntimeVersionState::RuntimeVersionState()
    : web_sequence_(std::make_shared<std::atomic<std::uint64_t>>(1)),
      policy_verified_(std::make_shared<std::atomic<bool>>(false)) {}

}  // namespace norvelta::base
