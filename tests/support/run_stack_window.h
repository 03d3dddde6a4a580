#pragma once
// The built application against stand-ins of its own, as a user meets it:
// the real window with the embedded interface and the production command
// bridge, the stand-ins of the `window` set with a state folder of the
// test's own (never the ports of `make run`), the fake default browser (first
// on PATH and the desktop's handler of http links) and GNOME Keyring on the
// test's session bus. The window tests that sign in
// through the default browser share this set-up.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/command_bridge.h"
#include "app/run.h"
#include "app/web_scheme.h"
#include "base/runtime.h"
#include "norvelta/build_config.h"
#include "support/files.h"
#include "support/gui.h"
#include "support/keyring.h"
#include "support/main_loop.h"
#include "support/page_driver.h"
#include "support/run_stack.h"

namespace norvelta::test_support {

// The environment variable naming the stand-ins' info file, so that a stage
// of the test run as a new process finds them too.
inline constexpr const char* kRunStackInfoVariable = "NORVELTA_WINDOW_STACK_INFO";

// The test's folders, its keyring and the stand-ins of the `window` set.
class RunStackSession {
 public:
  // Makes the test's folders (named after `name`) with one local skill in
  // ~/.agents/skills, starts the keyring and the stand-ins and makes the
  // fake browser the default browser. keyring() tells whether the keyring
  // started, ready() whether everything did, and skip_reason() why not.
  void start(const std::string& name, const std::string& skill, const std::string& description) {
    folder_ = use_temp_desktop_folders(name);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CODEBUDDY_CONFIG_DIR");
    write_file(folder_ / "home/.agents/skills" / skill / "SKILL.md",
               "---\nname: " + skill + "\ndescription: " + description + "\n---\n\nTake notes.\n");
    keyring_pid_ = start_unlocked_keyring(folder_ / "runtime");
    if (keyring_pid_ <= 0) return;
    // The window's sign-in service needs its fixed port as well.
    skip_ = "port 19886 of the sign-in service is taken (by an open Norvelta window?)";
    sign_in_port_taken_ = !loopback_port_free(19886);
    if (sign_in_port_taken_) return;
    if (!start_stand_ins()) return;
    skip_ = "the fake browser could not be made the default browser";
    if (!use_fake_browser()) return;
    ready_ = true;
  }

  // Stops the stand-ins and starts them again on their state folder;
  // answers whether they came back where the application finds them.
  bool restart_stand_ins() {
    if (stack_) stop_run_stack(folder_);
    stack_ = false;
    return start_stand_ins();
  }

  // Stops what start() started and removes the folders.
  void stop() {
    if (stack_) stop_run_stack(folder_);
    stack_ = false;
    stop_keyring(keyring_pid_);
    keyring_pid_ = 0;
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

  const std::filesystem::path& folder() const { return folder_; }
  bool keyring() const { return keyring_pid_ > 0; }
  bool ready() const { return ready_; }
  const std::string& skip_reason() const { return skip_; }
  // Whether the application's own sign-in port was taken, the one reason
  // to skip: the application fixes that port itself.
  bool sign_in_port_taken() const { return sign_in_port_taken_; }
  // The cloud stand-in's origin.
  const std::string& cloud() const { return cloud_; }

 private:
  bool start_stand_ins() {
    skip_ = "the stand-ins did not start (see " + (folder_ / "stack.log").string() + ")";
    auto info = start_run_stack(folder_);
    if (!info) return false;
    stack_ = true;
    // A restart must bring the cloud back where the application already
    // looks for it.
    std::string cloud = info->value("cloud", "");
    if (!cloud_.empty() && cloud != cloud_) {
      skip_ = "the cloud stand-in came back at " + cloud + ", not at " + cloud_;
      return false;
    }
    cloud_ = cloud;
    setenv(kRunStackInfoVariable, (folder_ / "stack.json").c_str(), 1);
    return true;
  }

  std::filesystem::path folder_;
  pid_t keyring_pid_ = 0;
  bool stack_ = false;
  bool ready_ = false;
  std::string skip_;
  std::string cloud_;
  bool sign_in_port_taken_ = false;
};

// The stand-ins' info file that the session (of this process or of the
// test run that started it) named, or nothing.
inline std::optional<nlohmann::json> session_run_stack() {
  const char* file = std::getenv(kRunStackInfoVariable);
  if (!file) return std::nullopt;
  return read_run_stack(std::filesystem::path(file).parent_path());
}

// One start of the application: its window with the production command
// bridge, showing the embedded interface.
class RunStackWindow {
 public:
  RunStackWindow() = default;
  RunStackWindow(const RunStackWindow&) = delete;
  RunStackWindow& operator=(const RunStackWindow&) = delete;
  ~RunStackWindow() { close(); }

  // Opens the window as application `application_id` and waits until the
  // interface has loaded.
  testing::AssertionResult open(const std::string& application_id, base::Runtime& runtime) {
    using namespace std::chrono_literals;
    app::ShellOptions options;
    options.single_instance = false;
    options.application_id = application_id;
    auto stack = session_run_stack();
    if (!stack) return testing::AssertionFailure() << "no stand-ins were started for the window";
    auto store = use_run_stack(options, *stack);
    options.hooks.on_web_view_created.push_back([this, &runtime](const app::ShellContext& context) {
      bridge_ = std::make_unique<std::shared_ptr<app::CommandBridge>>(app::CommandBridge::attach(context, runtime));
    });
    auto shell = app::Shell::create(std::move(options));
    if (!shell) return testing::AssertionFailure() << shell.error();
    shell_ = std::move(*shell);
    if (!shell_->open_window()) return testing::AssertionFailure() << "the window did not open";
    gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view()))), 1060, 760);
    if (!spin_until([&] { return view_uri(view()) == app::kEntryUrl && !webkit_web_view_is_loading(view()); }, 60s)) {
      return testing::AssertionFailure() << "the interface did not load: " << view_uri(view());
    }
    // The page must talk to the test's stand-ins, never to those of the
    // ports the build compiled in.
    if (store->rewritten() == 0) {
      return testing::AssertionFailure() << "the interface names none of the compiled-in stand-in addresses";
    }
    return testing::AssertionSuccess();
  }

  // Quits it: the window, the bridge and the sign-in service go away.
  void close() {
    shell_.reset();
    bridge_.reset();
  }

  WebKitWebView* view() const { return shell_->context().web_view; }
  PageDriver page() const { return PageDriver(view()); }
  std::string body_text() const { return page().run("return document.body.innerText;").dump(); }

 private:
  std::unique_ptr<app::Shell> shell_;
  std::unique_ptr<std::shared_ptr<app::CommandBridge>> bridge_;
};

}  // namespace norvelta::test_support
