// Without a display (GTK never initialised) the clipboard reports that it
// is unavailable instead of failing later or hanging.
#include "platform/clipboard.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace norvelta::platform {
namespace {

using namespace std::chrono_literals;

TEST(GtkTextClipboardTest, NoDisplayIsUnavailable) {
  GtkTextClipboard clipboard(5s);
  std::atomic<bool> done{false};
  ClipboardStatus status;
  std::thread worker([&] {
    status = clipboard.set_text("/pdf-tools");
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  worker.join();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ClipboardError::Kind::unavailable);
  EXPECT_EQ(status.error().cause, "no graphical display is available");
}

}  // namespace
}  // namespace norvelta::platform
