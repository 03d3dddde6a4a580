#include "desktop_update/web_protocol_root.h"

namespace norvelta::desktop_update {

WebProtocolRoot::WebProtocolRoot() : shared_(std::make_shared<Shared>()) {}

std::optional<std::filesystem::path> WebProtocolRoot::get() const {
  auto guard = shared_->mutex.lock_shared();
  if (guard.poisoned()) return std::nullopt;
  return shared_->folder;
}

Status WebProtocolRoot::set(std::optional<std::filesystem::path> folder) const {
  auto guard = shared_->mutex.lock();
  if (guard.poisoned()) return fail(kProtocolLockPoisoned);
  shared_->folder = std::move(folder);
  return {};
}

void WebProtocolRoot::poison_for_test() const { shared_->mutex.poison_for_test(); }

}  // namespace norvelta::desktop_update
