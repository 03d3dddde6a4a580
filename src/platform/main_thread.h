#pragma once
// The main thread: the one thread that may touch GTK, GDK, WebKit and
// JavaScriptCore objects. Work that finishes on another thread hands its
// last step to run_on_main_thread; every function that touches those
// objects states its thread with assert_main_thread, which test and debug
// builds check.
#include <glib.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace norvelta::platform {

// Whether the calling thread is the process's main thread (the thread that
// runs GTK's event loop).
bool on_main_thread();

// Test and debug builds (NORVELTA_MAIN_THREAD_CHECKS) end the process with
// "[norvelta] <where> was called off the main thread" when called on any
// other thread, so a stray call shows up where it is made instead of as a
// crash somewhere inside WebKit later; in other builds it does nothing.
void assert_main_thread(const char* where);

// Runs `fn` on the main thread: at once when the caller is the main thread
// and owns the default main context (it is inside the event loop), else
// from an idle source of that context, which only the main thread
// iterates. g_main_context_invoke is not enough: when no thread owns the
// context at that moment it runs the function on the calling thread.
template <class F>
void run_on_main_thread(F&& fn) {
  GMainContext* context = g_main_context_default();
  if (on_main_thread() && g_main_context_is_owner(context)) {
    fn();
    return;
  }
  using Job = std::decay_t<F>;
  auto* heap = new Job(std::forward<F>(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Job*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<Job*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace norvelta::platform
