#pragma once
// Driving a real WebKitGTK view from a test: running script in the page,
// and the private folders the window and WebKit's own processes store into.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace norvelta::test_support {

// What a script run in the page answered: its value as text, or the
// message of the error WebKit reported instead.
struct PageAnswer {
  std::string value;
  std::optional<std::string> error;
};

namespace detail {

struct PageCall {
  bool done = false;
  PageAnswer answer;
};

// The callback owns a reference to the call, so an answer that arrives after
// the test stopped waiting writes into memory that is still alive.
template <JSCValue* (*Finish)(WebKitWebView*, GAsyncResult*, GError**)>
void finish_page_call(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<PageCall>> owner(static_cast<std::shared_ptr<PageCall>*>(data));
  PageCall* call = owner->get();
  GError* error = nullptr;
  JSCValue* value = Finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    char* text = jsc_value_to_string(value);
    call->answer.value = text ? text : "";
    g_free(text);
    g_object_unref(value);
  } else {
    call->answer.error = error ? error->message : "?";
    if (error) g_error_free(error);
  }
  call->done = true;
}

// Runs the main loop until the call has answered; a call that never does
// fails the test (and answers an empty value).
inline PageAnswer wait_for_page_call(const PageCall& call, std::string_view script, std::chrono::milliseconds limit) {
  EXPECT_TRUE(spin_until([&] { return call.done; }, limit)) << script;
  return call.answer;
}

}  // namespace detail

// Calls `body` as the body of an async function in the page's script world
// `world` (nullptr: the page's own) and waits up to `limit` for its answer.
inline PageAnswer call_page_function(WebKitWebView* view, const std::string& body, const char* world,
                                     std::chrono::milliseconds limit) {
  auto call = std::make_shared<detail::PageCall>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, world, nullptr, nullptr,
      detail::finish_page_call<webkit_web_view_call_async_javascript_function_finish>,
      new std::shared_ptr<detail::PageCall>(call));
  return detail::wait_for_page_call(*call, body, limit);
}

// Runs `body` as the body of an async function in the page, like
// call_page_function, and answers its result passed through JSON.stringify.
inline PageAnswer call_page_json(WebKitWebView* view, const std::string& body, const char* world,
                                 std::chrono::milliseconds limit) {
  return call_page_function(view, "return JSON.stringify(await (async () => {" + body + "})());", world, limit);
}

// Evaluates the expression `script` in the page's script world `world` and
// waits up to `limit` for its answer.
inline PageAnswer evaluate_in_page(WebKitWebView* view, const std::string& script, const char* world,
                                   std::chrono::milliseconds limit) {
  auto call = std::make_shared<detail::PageCall>();
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, world, nullptr, nullptr,
                                      detail::finish_page_call<webkit_web_view_evaluate_javascript_finish>,
                                      new std::shared_ptr<detail::PageCall>(call));
  return detail::wait_for_page_call(*call, script, limit);
}

// The address the view shows; empty before it has one.
inline std::string view_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

// Points HOME and the XDG data, cache and config folders into `temp`, so
// that everything the window stores lands there. They go into the real
// environment because WebKit's own processes read them.
inline void set_desktop_folders(const std::filesystem::path& temp) {
  ::setenv("HOME", (temp / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (temp / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
}

// Puts a Chinese system locale into the real environment and answers true.
// GLib reads the locale variables once and keeps the language names it
// derived from them for the life of the process, so a test calls this in
// the initialiser of a namespace-scope constant: that is static
// initialisation, ahead of GoogleTest's own main and every test fixture.
inline bool use_chinese_locale() {
  ::unsetenv("LANGUAGE");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  return true;
}

// set_desktop_folders for a new temporary folder, answered; its "home"
// folder exists.
inline std::filesystem::path use_temp_desktop_folders(std::string_view prefix) {
  std::filesystem::path temp = make_temp_folder(prefix);
  set_desktop_folders(temp);
  std::filesystem::create_directories(temp / "home");
  return temp;
}

}  // namespace norvelta::test_support
