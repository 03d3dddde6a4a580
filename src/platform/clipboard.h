#pragma once
// Putting text on the desktop clipboard. GTK objects live on the main
// thread, so the real clipboard hands the work to the main loop and waits,
// with a bound, for it to be done. Callers hold a Clipboard& so tests can
// substitute a stand-in of their own.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace norvelta::platform {

struct ClipboardError {
  enum class Kind {
    unavailable,  // there is no clipboard to write to (no display, no GTK)
    unfinished,   // the main loop did not carry the copy out in time
  };
  Kind kind;
  std::string cause;  // a description of the problem for the user
};

using ClipboardStatus = std::expected<void, ClipboardError>;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard's content with exactly `text` (UTF-8), nothing
  // added before or after it.
  [[nodiscard]] virtual ClipboardStatus set_text(std::string_view text) = 0;
};

// The GTK CLIPBOARD selection of the default display. Callable from any
// thread: the copy is queued on the main loop (directly run when the caller
// is the main loop itself) and the caller waits at most `limit` for it. The application owns the selection afterwards, and GTK
// hands it to a clipboard manager when the application quits.
class GtkTextClipboard final : public Clipboard {
 public:
  explicit GtkTextClipboard(std::chrono::milliseconds limit = std::chrono::seconds(5)) : limit_(limit) {}
  [[nodiscard]] ClipboardStatus set_text(std::string_view text) override;

 private:
  std::chrono::milliseconds limit_;
};

// The process-wide production clipboard.
Clipboard& system_clipboard();

}  // namespace norvelta::platform
