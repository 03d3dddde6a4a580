#pragma once
// The application window with the production command bridge, showing the
// window tests' page (the product's frame without the sign-in screens in
// front of it) in place of the built interface, started for a suite.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/command_bridge.h"
#include "app/run.h"
#include "base/runtime.h"
#include "support/page_driver.h"
#include "support/shell_window.h"

namespace norvelta::test_support {

// How a HarnessWindowSuite starts its window.
struct HarnessWindowOptions {
  std::size_t task_threads = 2;
  std::size_t blocking_threads = 2;
  // Commands of the test's own, beside the real table.
  std::vector<app::CommandSpec> extra_commands{};
  // The window's size once it is open; zero keeps the size it opens with.
  int width = 0;
  int height = 0;
};

class HarnessWindowSuite : public ShellWindowSuite {
 protected:
  // Where the window tests' page is built (npm run build in web/).
  static std::filesystem::path harness_folder() {
    return std::filesystem::path(NORVELTA_TESTS_DIR) / ".." / "web" / "dist-harness";
  }

  // Fails the suite when the page has not been built; a suite checks this
  // first, before it writes anything.
  static void require_harness() {
    ASSERT_TRUE(std::filesystem::exists(harness_folder() / "harness/index.html"))
        << "build the interface first (npm run build in web/)";
  }

  // Starts the runtime, opens the shell from `options` with the command
  // bridge attached to its web view, waits for its setup step to finish and
  // then loads the window tests' page. Callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  static void open_harness_window(app::ShellOptions options, HarnessWindowOptions window = {}) {
    runtime_ = new base::Runtime(window.task_threads, window.blocking_threads);
    options.single_instance = false;
    options.hooks.on_web_view_created.push_back(
        [extra = std::move(window.extra_commands)](const app::ShellContext& context) {
          commands_ = new auto(app::CommandBridge::attach(context, *runtime_, extra));
        });
    open_shell(std::move(options));
    ASSERT_TRUE(spin_until([] { return setup_finished_; }));
    ASSERT_FALSE(setup_failure_) << *setup_failure_;
    if (window.width > 0 && window.height > 0) {
      gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view()))), window.width, window.height);
    }
    ASSERT_TRUE(shell_->protocol_root().set(std::filesystem::canonical(harness_folder())));
    webkit_web_view_load_uri(view(), "norvelta-web://localhost/harness/index.html");
    ASSERT_TRUE(
        spin_until([] { return !webkit_web_view_is_loading(view()) && uri().ends_with("/harness/index.html"); }));
  }

  // Closes the window, then lets the bridge and the runtime go: commands
  // still running answer into a bridge that is gone, and the runtime is
  // joined before anything they use goes away.
  static void close_harness_window() {
    close_shell();
    delete commands_;
    commands_ = nullptr;
    delete runtime_;
    runtime_ = nullptr;
  }

  static void TearDownTestSuite() {
    close_harness_window();
    remove_private_folders();
  }

  static PageDriver page() { return PageDriver(view()); }

  // Saves what the window shows as test-output/<suite>/<name>.png.
  static void screenshot_in(const std::string& suite, const std::string& name) {
    auto file = test_output_folder(suite) / (name + ".png");
    EXPECT_TRUE(save_screenshot(view(), file)) << file;
  }

  static inline base::Runtime* runtime_ = nullptr;
  static inline std::shared_ptr<app::CommandBridge>* commands_ = nullptr;
};

}  // namespace norvelta::test_support
