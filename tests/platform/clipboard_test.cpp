// Without a display (GTK never initialised) the clipboard reports that it
// is unavailable instead of failing later or hanging.
#include "platform/clipboard.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/main_loop.h"

namespace norvelta::platform {
namespace {

using namespace std::chrono_literals;

TEST(GtkTextClipboardTest, NoDisplayIsUnavailable) {
  GtkTextClipboard clipboard(5s);
  ClipboardStatus status;
  test_support::run_on_worker([&] { status = clipboard.set_text("/pdf-tools"); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ClipboardError::Kind::unavailable);
  EXPECT_EQ(status.error().cause, "no graphical display is available");
}

}  // namespace
}  // namespace norvelta::platform
