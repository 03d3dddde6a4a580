#pragma once
// The whole application in this process, as a user starts it, against a
// space of the update stand-in of its own: the test profile's compiled-in
// update origin is pointed at that space before the shell starts, the
// production command bridge answers the page, and the interface is the one
// compiled into the program until an update replaces it. Helpers build a
// web bundle from web/ the way a release is built, read the updater's
// status and files, and save screenshots.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/command_bridge.h"
#include "app/run.h"
#include "app/web_scheme.h"
#include "base/process.h"
#include "base/runtime.h"
#include "desktop_update/bundle_store.h"
#include "desktop_update/desktop_update_state.h"
#include "support/files.h"
#include "support/main_loop.h"
#include "support/page_driver.h"
#include "support/shell_window.h"
#include "support/update_stand_in.h"

namespace norvelta::app {

namespace fs = std::filesystem;

class UpdateWindowSuite : public test_support::ShellWindowSuite {
 protected:
  // Starts the application (setup step included) with the compiled update
  // origin pointed at `stand_in`'s space; the folders of use_private_folders
  // stay, so a second start finds what the first one left. With `open`
  // false the shell is only made: the test then starts it with Shell::run,
  // as the program does, works the window from inside its event loop and
  // calls window_started() first.
  static void start_application(const test_support::UpdateStandIn& stand_in, const std::string& id, bool open = true) {
    stand_in.use_as_compiled_origin();
    if (!runtime_) runtime_ = new base::Runtime(2, 2);
    setup_finished_ = false;
    setup_failure_.reset();
    ShellOptions options;
    options.single_instance = false;
    options.application_id = "app.norvelta.desktop." + id;
    // Never the sign-in service's fixed port (open_shell does the same).
    options.sign_in_port = 0;
    options.hooks.on_web_view_created.push_back(
        [](const ShellContext& context) { commands_ = new auto(CommandBridge::attach(context, *runtime_)); });
    if (!open) {
      options.hooks.on_setup_finished = [](const Status& status) {
        setup_finished_ = true;
        if (!status) setup_failure_ = status.error();
      };
      auto shell = Shell::create(std::move(options));
      ASSERT_TRUE(shell) << shell.error();
      shell_ = shell->release();
      return;
    }
    open_shell(std::move(options));
    window_started();
  }

  // What follows the window's start: the setup step's outcome, a fixed size.
  static void window_started() {
    ASSERT_TRUE(test_support::spin_until([] { return setup_finished_; }));
    ASSERT_FALSE(setup_failure_) << *setup_failure_;
    gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view()))), 1000, 720);
  }

  // Closes the window as quitting does (the folders stay).
  static void stop_application() {
    close_shell();
    delete commands_;
    commands_ = nullptr;
  }

  static void TearDownTestSuite() {
    stop_application();
    delete runtime_;
    runtime_ = nullptr;
    ::setenv("NORVELTA_TEST_UPDATE_ORIGIN", "", 1);
    remove_private_folders();
  }

  // Builds the interface in web/ into `out` as a release build does, with
  // `release_id` as its VITE_RELEASE_ID (empty: none, like the built-in one).
  static void build_web_bundle(const fs::path& out, const std::string& release_id) {
    fs::path web = fs::path(NORVELTA_TESTS_DIR) / ".." / "web";
    ASSERT_TRUE(fs::exists(web / "node_modules/.bin/vite")) << "install the interface's packages first (make web)";
    if (release_id.empty()) {
      ::unsetenv("VITE_RELEASE_ID");
    } else {
      ::setenv("VITE_RELEASE_ID", release_id.c_str(), 1);
    }
    auto built = base::run_process({(web / "node_modules/.bin/vite").string(), "build", "--outDir", out.string(),
                                    "--emptyOutDir", "--logLevel", "error"},
                                   {.timeout = std::chrono::minutes(2), .cwd = web});
    ::unsetenv("VITE_RELEASE_ID");
    ASSERT_TRUE(built) << built.error();
    ASSERT_EQ(built->exit_code, 0) << built->out << built->err;
    ASSERT_TRUE(fs::exists(out / "index.html"));
  }

  // The entry script a built interface's index.html names ("/assets/…").
  static std::string entry_script_of(const fs::path& dist) {
    std::string html = test_support::read_file(dist / "index.html");
    auto at = html.find("src=\"/assets/");
    if (at == std::string::npos) return "";
    at += 5;
    return html.substr(at, html.find('"', at) - at);
  }

  // The entry script of the page on screen, or "" while none is loaded.
  static std::string entry_script_on_screen() {
    auto answer = page().run(
        "const s = document.querySelector('script[type=module][src]');"
        "return s ? new URL(s.src).pathname : '';");
    return answer.is_string() ? answer.get<std::string>() : "";
  }

  static std::shared_ptr<desktop_update::DesktopUpdateState> updater() {
    return shell_->states()->get<desktop_update::DesktopUpdateState>();
  }

  static desktop_update::UpdateStatus status() {
    auto status = updater()->status();
    EXPECT_TRUE(status) << status.error();
    return status ? *status : desktop_update::UpdateStatus{};
  }

  static fs::path update_root() { return *shell_->update_root(); }

  // current.json as it is on disk; none when there is no file.
  static std::optional<std::string> current_json() {
    fs::path file = update_root() / "current.json";
    if (!fs::exists(file)) return std::nullopt;
    return test_support::read_file(file);
  }

  static std::optional<desktop_update::CurrentPointer> current_pointer() {
    auto text = current_json();
    if (!text) return std::nullopt;
    auto pointer = desktop_update::read_current_pointer(*text);
    if (!pointer) return std::nullopt;
    return *pointer;
  }

  static test_support::PageDriver page() { return test_support::PageDriver(view()); }
  static std::string body_text() {
    auto text = page().run("return document.body ? document.body.innerText : '';");
    return text.is_string() ? text.get<std::string>() : "";
  }
  static bool page_loaded() { return !webkit_web_view_is_loading(view()) && uri() == kEntryUrl; }

  static void screenshot(const std::string& suite, const std::string& name) {
    auto file = test_support::test_output_folder(suite) / (name + ".png");
    EXPECT_TRUE(test_support::save_screenshot(view(), file)) << file;
  }

  static inline base::Runtime* runtime_ = nullptr;
  static inline std::shared_ptr<CommandBridge>* commands_ = nullptr;
};

}  // namespace norvelta::app
