#include "platform/opener.h"

#include "base/process.h"

namespace norvelta::platform {

Status XdgOpener::open(std::string_view target) {
  // One argument vector, no shell: the target can hold any character.
  return base::spawn_detached({program_, std::string(target)});
}

Opener& system_opener() {
  static XdgOpener opener;
  return opener;
}

Status RecordingOpener::open(std::string_view target) {
  std::lock_guard lock(mutex_);
  if (!failure_.empty()) return fail(failure_);
  opened_.emplace_back(target);
  return {};
}

void RecordingOpener::fail_with(std::string message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace norvelta::platform
