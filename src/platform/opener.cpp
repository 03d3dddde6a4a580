#include "platform/opener.h"

#include "base/process.h"
#include "platform/normal_priority.h"

namespace norvelta::platform {

Status XdgOpener::open(std::string_view target) {
  // One argument vector, no shell: the target can hold any character. The
  // file manager or browser it starts stays with the user, so it is started
  // at normal priority whichever thread asks.
  std::vector<std::string> argv{program_, std::string(target)};
  return at_normal_priority([&argv] { return base::spawn_detached(argv); });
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
