#include "platform/clipboard.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/main_thread.h"

namespace norvelta::platform {

namespace {

// One copy request, shared by the waiting thread and the main loop: when the
// waiter gives up, the main loop may still run the request later and must
// find it alive.
struct CopyJob {
  std::string text;
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  bool abandoned = false;  // the waiter gave up; the copy must not happen late
  std::optional<ClipboardError> error;
};

gboolean run_copy(gpointer data) {
  assert_main_thread("the clipboard copy");
  auto& job = **static_cast<std::shared_ptr<CopyJob>*>(data);
  // The lock is held over the copy itself: a waiter whose time runs out
  // while the copy is under way then sees it finished, instead of reporting
  // a failure for a copy that happens anyway.
  std::lock_guard lock(job.mutex);
  if (job.abandoned) return G_SOURCE_REMOVE;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) {
    job.error = ClipboardError{ClipboardError::Kind::unavailable, "no graphical display is available"};
  } else {
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, job.text.data(), static_cast<gint>(job.text.size()));
  }
  job.done = true;
  job.done_changed.notify_all();
  return G_SOURCE_REMOVE;
}

void release_job(gpointer data) { delete static_cast<std::shared_ptr<CopyJob>*>(data); }

}  // namespace

ClipboardStatus GtkTextClipboard::set_text(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(G_MAXINT)) {
    return std::unexpected(ClipboardError{ClipboardError::Kind::unavailable, "the text is too long for the clipboard"});
  }
  auto job = std::make_shared<CopyJob>();
  job->text.assign(text);
  if (on_main_thread()) {
    // Called on the main thread itself: waiting for the main loop would
    // wait for us.
    auto holder = std::make_unique<std::shared_ptr<CopyJob>>(job);
    run_copy(holder.get());
  } else {
    // Queued on the main loop as g_main_context_invoke would, but never run
    // here: when the main loop happens to be idle, g_main_context_invoke
    // would acquire the context and touch GTK on this thread.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_copy, new std::shared_ptr<CopyJob>(job), release_job);
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }
  std::unique_lock lock(job->mutex);
  if (!job->done_changed.wait_for(lock, limit_, [&] { return job->done; })) {
    job->abandoned = true;
    return std::unexpected(
        ClipboardError{ClipboardError::Kind::unfinished, "the desktop did not take the text in time"});
  }
  if (job->error) return std::unexpected(*job->error);
  return {};
}

Clipboard& system_clipboard() {
  static GtkTextClipboard clipboard;
  return clipboard;
}

}  // namespace norvelta::platform
