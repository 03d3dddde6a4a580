#include "app/main_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/main_thread.h"

namespace norvelta::app {

namespace {

constexpr const char* kWindowLabel = "main";
// How long a caller off the main thread waits for the main loop to take a
// load. The loop answers within moments unless it is ending.
constexpr std::chrono::seconds kMainLoopWait{10};

// A weak hold on the application: the loader may outlive the window, and
// only the main thread may drop the last reference of a GTK object.
struct WeakApplication {
  explicit WeakApplication(GtkApplication* application) { g_weak_ref_init(&ref, application); }
  ~WeakApplication() { g_weak_ref_clear(&ref); }
  WeakApplication(const WeakApplication&) = delete;
  WeakApplication& operator=(const WeakApplication&) = delete;
  GWeakRef ref;
};

struct LoadJob {
  std::shared_ptr<WeakApplication> application;
  std::string url;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  MainWindowLoad outcome = MainWindowLoad::no_main_window;
};

MainWindowLoad run_load(WeakApplication& weak, const std::string& url) {
  auto* application = static_cast<GtkApplication*>(g_weak_ref_get(&weak.ref));
  if (!application) return MainWindowLoad::no_main_window;
  MainWindowLoad outcome = load_in_main_window(application, url);
  g_object_unref(application);
  return outcome;
}

gboolean run_job(gpointer data) {
  auto& job = **static_cast<std::shared_ptr<LoadJob>*>(data);
  std::lock_guard hold(job.mutex);
  if (job.abandoned) return G_SOURCE_REMOVE;
  job.outcome = run_load(*job.application, job.url);
  job.done = true;
  job.finished.notify_all();
  return G_SOURCE_REMOVE;
}

void release_job(gpointer data) { delete static_cast<std::shared_ptr<LoadJob>*>(data); }

}  // namespace

WebKitWebView* find_main_web_view(GtkApplication* application, GtkWindow** window_out) {
  platform::assert_main_thread("find_main_web_view");
  for (GList* item = gtk_application_get_windows(application); item; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    if (std::string_view(gtk_widget_get_name(GTK_WIDGET(window))) != kWindowLabel) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (!child || !WEBKIT_IS_WEB_VIEW(child)) return nullptr;
    if (window_out) *window_out = window;
    return WEBKIT_WEB_VIEW(child);
  }
  return nullptr;
}

MainWindowLoad load_in_main_window(GtkApplication* application, std::string_view url) {
  platform::assert_main_thread("load_in_main_window");
  WebKitWebView* view = find_main_web_view(application);
  if (!view) return MainWindowLoad::no_main_window;
  std::string address(url);
  GUri* parsed = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return MainWindowLoad::invalid_url;
  g_uri_unref(parsed);
  webkit_web_view_load_uri(view, address.c_str());
  return MainWindowLoad::started;
}

std::function<Result<MainWindowLoad>(std::string_view url)> main_window_loader(GtkApplication* application) {
  auto weak = std::make_shared<WeakApplication>(application);
  return [weak](std::string_view url) -> Result<MainWindowLoad> {
    if (platform::on_main_thread()) return run_load(*weak, std::string(url));
    auto job = std::make_shared<LoadJob>();
    job->application = weak;
    job->url = std::string(url);
    // Queued as an idle source rather than g_main_context_invoke, which would
    // run the load on this thread whenever the loop happens to be idle.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_job, new std::shared_ptr<LoadJob>(job), release_job);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    std::unique_lock hold(job->mutex);
    if (!job->finished.wait_for(hold, kMainLoopWait, [&] { return job->done; })) {
      job->abandoned = true;
      return fail(std::string("the window did not take the request in time"));
    }
    return job->outcome;
  };
}

}  // namespace norvelta::app
