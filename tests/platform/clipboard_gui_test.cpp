// The GTK clipboard: a copy requested from a worker thread is carried out by
// the main loop and puts exactly the given bytes on the CLIPBOARD selection;
// a main loop that does not answer in time fails the copy, and the late
// request then changes nothing.
#include "platform/clipboard.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "support/main_loop.h"
#include "support/recording_platform.h"

namespace norvelta::platform {
namespace {

using namespace std::chrono_literals;

class ClipboardGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  static std::optional<std::string> clipboard_text() {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (!text) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  }

  // Runs `work` on a worker thread while this (main) thread iterates the
  // main loop, as the application does.
  static ClipboardStatus copy_from_worker(GtkTextClipboard& clipboard, std::string text) {
    ClipboardStatus status;
    test_support::run_on_worker([&] { status = clipboard.set_text(text); });
    return status;
  }
};

TEST_F(ClipboardGuiTest, CopiesExactlyTheTextFromAWorkerThread) {
  GtkTextClipboard clipboard;
  const std::string instruction = "请使用 pdf-tools Skill。";
  ASSERT_TRUE(copy_from_worker(clipboard, instruction));
  EXPECT_EQ(clipboard_text(), instruction);
}

TEST_F(ClipboardGuiTest, CopiesDirectlyFromInsideTheMainLoop) {
  // A copy requested by code the main loop runs must not wait for itself.
  struct Call {
    GtkTextClipboard clipboard{200ms};
    std::optional<ClipboardStatus> status;
  } call;
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->status = c->clipboard.set_text("$pdf-tools");
        return G_SOURCE_REMOVE;
      },
      &call);
  while (!call.status) g_main_context_iteration(nullptr, TRUE);
  ASSERT_TRUE(*call.status);
  EXPECT_EQ(clipboard_text(), "$pdf-tools");
}

TEST_F(ClipboardGuiTest, AMainLoopThatDoesNotAnswerFailsTheCopy) {
  GtkTextClipboard clipboard(100ms);
  ASSERT_TRUE(copy_from_worker(clipboard, "/before"));
  ClipboardStatus status;
  // Nobody iterates the main loop while the worker waits.
  std::thread worker([&] { status = clipboard.set_text("/late"); });
  worker.join();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ClipboardError::Kind::unfinished);
  // The abandoned request runs now, but must not change the clipboard.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(clipboard_text(), "/before");
}

TEST(RecordingClipboardTest, RecordsAndFails) {
  RecordingClipboard clipboard;
  ASSERT_TRUE(clipboard.set_text("a"));
  clipboard.fail_with({ClipboardError::Kind::unavailable, "no display"});
  auto failed = clipboard.set_text("b");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().cause, "no display");
  EXPECT_EQ(clipboard.texts(), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace norvelta::platform
