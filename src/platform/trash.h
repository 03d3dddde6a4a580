#pragma once
// The desktop's Trash. Skill folders the user removes are moved to the
// freedesktop.org Trash through GIO, so they can be restored from the file
// manager; nothing here ever deletes a file outright. Callers hold a Trash&
// so tests can substitute the recording fake below.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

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

// A stand-in for tests: records every request in order and, unless the path
// was marked to fail, moves it into a folder of the test's choosing (or just
// records it when no folder is given), so callers see the folder vanish as
// they would with the real Trash.
class RecordingTrash final : public Trash {
 public:
  RecordingTrash() = default;
  explicit RecordingTrash(std::filesystem::path bin) : bin_(std::move(bin)) {}

  [[nodiscard]] Status move_to_trash(const std::filesystem::path& path) override;

  // Requests for `path` fail with `message` from now on.
  void fail_for(const std::filesystem::path& path, std::string message = "trash refused");
  // Every path requested so far, failed ones included, in order.
  std::vector<std::filesystem::path> requests() const;

 private:
  mutable std::mutex mutex_;
  std::filesystem::path bin_;
  std::vector<std::filesystem::path> requests_;
  std::vector<std::pair<std::filesystem::path, std::string>> failures_;
  unsigned counter_ = 0;
};

}  // namespace norvelta::platform
