#pragma once
// Which interface the norvelta-web scheme serves: the content folder of the
// active downloaded web bundle, or none for the interface built into the
// program. Copies share one value behind a reader-writer lock; the updater
// is its only writer, the scheme handler reads it on every request.
#include <filesystem>
#include <memory>
#include <optional>

#include "base/locks.h"
#include "base/result.h"

namespace norvelta::desktop_update {

inline constexpr const char* kProtocolLockPoisoned = "web update protocol lock is poisoned";

class WebProtocolRoot {
 public:
  // Empty: the built-in interface is served.
  WebProtocolRoot();

  // A copy of the folder, or none. A poisoned lock reads as none, so a
  // failed writer never stops the window from showing the built-in
  // interface.
  std::optional<std::filesystem::path> get() const;

  // Stores the folder (none clears it). Refused on a poisoned lock, which
  // then keeps its old value.
  [[nodiscard]] Status set(std::optional<std::filesystem::path> folder) const;

  // Test hook: poisons the lock as a writer that failed half-way would.
  void poison_for_test() const;

 private:
  struct Shared {
    mutable base::PoisonableSharedMutex mutex;
    std::optional<std::filesystem::path> folder;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace norvelta::desktop_update
