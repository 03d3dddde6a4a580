#pragma once
// The application window started once for a whole suite, inside the test
// process, over private folders and with a recording opener in place of the
// default browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/run.h"
#include "platform/opener.h"
#include "support/gui.h"
#include "support/recording_platform.h"

namespace norvelta::test_support {

class ShellWindowSuite : public ::testing::Test {
 protected:
  // Points HOME and the XDG folders into a new temporary folder (temp_).
  // Files the window should find at its start go there before open_shell.
  static void use_private_folders(std::string_view prefix) {
    temp_ = new std::filesystem::path(use_temp_desktop_folders(prefix));
  }

  // Creates the shell from `options`, with the recording opener and a
  // record of how its setup step ended, and opens its window. The sign-in
  // service that the interface starts takes any free port unless `options`
  // names one: its fixed port belongs to a window the person may have open
  // while the tests run.
  static void open_shell(app::ShellOptions options) {
    opener_ = new platform::RecordingOpener();
    options.opener = opener_;
    if (!options.sign_in_port) options.sign_in_port = 0;
    options.hooks.on_setup_finished = [](const Status& status) {
      setup_finished_ = true;
      if (!status) setup_failure_ = status.error();
    };
    auto shell = app::Shell::create(std::move(options));
    ASSERT_TRUE(shell) << shell.error();
    shell_ = shell->release();
    ASSERT_TRUE(shell_->open_window());
  }

  // Closes the window; a suite with more to end first ends it before
  // remove_private_folders.
  static void close_shell() {
    delete shell_;
    shell_ = nullptr;
  }

  static void remove_private_folders() {
    delete opener_;
    opener_ = nullptr;
    std::error_code ec;
    if (temp_) std::filesystem::remove_all(*temp_, ec);
    delete temp_;
    temp_ = nullptr;
  }

  static void TearDownTestSuite() {
    close_shell();
    remove_private_folders();
  }

  static WebKitWebView* view() { return shell_->context().web_view; }
  static std::string uri() { return view_uri(view()); }

  static inline std::filesystem::path* temp_ = nullptr;
  static inline platform::RecordingOpener* opener_ = nullptr;
  static inline app::Shell* shell_ = nullptr;
  static inline bool setup_finished_ = false;
  static inline std::optional<std::string> setup_failure_;
};

}  // namespace norvelta::test_support
