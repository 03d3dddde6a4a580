#include "platform/opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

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

namespace {

// Runs in the browser's process before it starts: a session of its own, so
// that it outlives this application and its terminal.
void new_session(gpointer) { ::setsid(); }

Status launch_web_browser(const std::string& uri) {
  GAppInfo* browser = g_app_info_get_default_for_uri_scheme("http");
  if (!browser) return fail("no application is set to open web links");
  GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
  GError* error = nullptr;
  gboolean launched;
  if (G_IS_DESKTOP_APP_INFO(browser)) {
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the browser through an
    // intermediate child that it reaps at once, so none is left a zombie.
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL |
                                                G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    launched = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(browser), &uris, nullptr, flags,
                                                         new_session, nullptr, nullptr, nullptr, &error);
  } else {
    launched = g_app_info_launch_uris(browser, &uris, nullptr, &error);
  }
  g_object_unref(browser);
  if (launched) return {};
  std::string reason = error ? error->message : "the web browser could not be started";
  if (error) g_error_free(error);
  return fail(reason);
}

}  // namespace

Status XdgOpener::open_in_web_browser(std::string_view uri) {
  std::string text(uri);
  return at_normal_priority([&text] { return launch_web_browser(text); });
}

Opener& system_opener() {
  static XdgOpener opener;
  return opener;
}

}  // namespace norvelta::platform
