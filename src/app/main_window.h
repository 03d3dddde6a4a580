#pragma once
// The window labelled "main" and its web view, as other parts of the
// program reach it: start-up looks it up to load the first page, and the
// updater loads the interface again after it switched the web bundle.
#include <functional>
#include <string_view>

#include "app/router.h"
#include "base/result.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace norvelta::app {

// The web view of the application's window "main", when that window holds
// exactly one web view. Main thread only.
WebKitWebView* find_main_web_view(GtkApplication* application, GtkWindow** window_out = nullptr);

// Loads `url` into the main web view. Main thread only.
MainWindowLoad load_in_main_window(GtkApplication* application, std::string_view url);

// A loader for AppServices::load_main_window: callable from any thread, it
// hands the load to the main loop and waits for it to begin. A main loop
// that does not take the work within a few seconds (it is ending, or
// blocked) fails the call, and the late work is then dropped.
std::function<Result<MainWindowLoad>(std::string_view url)> main_window_loader(GtkApplication* application);

}  // namespace norvelta::app
