#pragma once
// The desktop's Trash. Skill folders the user removes are moved to the
// freedesktop.org Trash through GIO, so they can be restored from the file
// manager; nothing here ever deletes a file outright. Callers hold a Trash&
// so tests can substitute a stand-in of their own.
#include <filesystem>

#include "base/result.h"

namespace norvelta::platform {

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves `path` (a file or a whole folder, links not followed) to the
  // Trash. The error is the Trash facility's own text.
  [[nodiscard]] virtual Status move_to_trash(const std::filesystem::path& path) = 0;
};

// The freedesktop.org Trash of the current user, through g_file_trash.
// GIO picks the home Trash ($XDG_DATA_HOME/Trash) for files on the home
// folder's file system and the volume's own .Trash-<uid> otherwise; when
// neither is usable the move fails and the file stays where it was.
class GioTrash final : public Trash {
 public:
  [[nodiscard]] Status move_to_trash(const std::filesystem::path& path) override;
};

// The process-wide production Trash.
Trash& system_trash();

}  // namespace norvelta::platform
