#pragma once
// Shared by the benchmarks that drive the real window on the window tests'
// page (the product's frame without the sign-in screens): opening that
// window and running scripts in its page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/run.h"

namespace bench {

// Runs the main loop until `done` answers true; false when `limit` passed
// first.
inline bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(500);
  }
  return true;
}

// Runs an async function body in the page and answers its JSON-encoded
// result, or "error: ..." when it threw or never answered. Values that
// change from call to call can travel as the function's `arguments`, so that
// the page compiles each driving script only once.
inline std::string page(WebKitWebView* view, const std::string& body, GVariant* arguments = nullptr) {
  struct Call {
    bool done = false;
    std::string value;
  };
  auto call = std::make_shared<Call>();
  std::string script = "return JSON.stringify(await (async () => {" + body + "})());";
  webkit_web_view_call_async_javascript_function(
      view, script.c_str(), -1, arguments, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Call>> owner(static_cast<std::shared_ptr<Call>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          (*owner)->value = text ? text : "";
          g_free(text);
          g_object_unref(value);
        } else {
          (*owner)->value = std::string("error: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        }
        (*owner)->done = true;
      },
      new std::shared_ptr<Call>(call));
  if (!spin_until([&] { return call->done; }, std::chrono::seconds(300))) return "error: no answer";
  return call->value;
}

// Opens the application's window from `options` (the caller's hooks attach
// the command bridge), waits until its setup step has navigated to the built
// interface, sizes it 1060x760 and serves the window tests' page from
// `harness` in the interface's place. Answers null, with the reason on
// stderr under `program`'s name, when the window did not open.
inline std::unique_ptr<norvelta::app::Shell> open_harness_window(norvelta::app::ShellOptions options,
                                                                 const std::filesystem::path& harness,
                                                                 const char* program) {
  auto setup_done = std::make_shared<bool>(false);
  options.hooks.on_setup_finished = [setup_done](const norvelta::Status&) { *setup_done = true; };
  options.single_instance = false;
  auto shell = norvelta::app::Shell::create(std::move(options));
  if (!shell || !(*shell)->open_window()) {
    std::fprintf(stderr, "%s: the window did not open\n", program);
    return nullptr;
  }
  WebKitWebView* view = (*shell)->context().web_view;
  // The setup step navigates the window to the built interface; the page
  // under test replaces it once that navigation has finished.
  spin_until([&] { return *setup_done; }, std::chrono::seconds(60));
  spin_until([&] { return !webkit_web_view_is_loading(view); }, std::chrono::seconds(60));
  gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))), 1060, 760);
  if (!(*shell)->protocol_root().set(harness)) {
    std::fprintf(stderr, "%s: the window tests' page cannot be served from %s\n", program, harness.c_str());
    return nullptr;
  }
  return std::move(*shell);
}

// Loads the window tests' page, with `query` (from "?" on) when given, and
// waits until it has loaded.
inline void load_harness(WebKitWebView* view, const std::string& query = "") {
  std::string address = "norvelta-web://localhost/harness/index.html" + query;
  webkit_web_view_load_uri(view, address.c_str());
  spin_until(
      [&] {
        const char* uri = webkit_web_view_get_uri(view);
        return !webkit_web_view_is_loading(view) && uri &&
               std::string(uri).find("/harness/index.html") != std::string::npos;
      },
      std::chrono::seconds(60));
}

}  // namespace bench
