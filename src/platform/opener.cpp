#include "platform/opener.h"

#include <vector>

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

}  // namespace norvelta::platform
