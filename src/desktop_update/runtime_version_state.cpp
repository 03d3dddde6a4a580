#include "desktop_update/runtime_version_state.h"

namespace norvelta::desktop_update {

RuntimeVersionState::RuntimeVersionState()
    : web_sequence_(std::make_shared<std::atomic<std::uint64_t>>(1)),
      policy_verified_(std::make_shared<std::atomic<bool>>(false)) {}

}  // namespace norvelta::desktop_update
