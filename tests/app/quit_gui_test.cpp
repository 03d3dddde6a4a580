// The application's quit request as commands use it: asked from a task
// thread, it ends the running event loop on the main thread and the run
// ends with exit status 0 (what the shell installer update relies on).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "app/command_bridge.h"
#include "app/run.h"
#include "base/runtime.h"
#include "platform/opener.h"
#include "support/gui.h"
#include "support/recording_platform.h"

namespace norvelta::app {
namespace {

TEST(QuitGui, AQuitRequestFromAnotherThreadEndsTheRunWithStatusZero) {
  std::filesystem::path temp = test_support::use_temp_desktop_folders("quit-gui");
  platform::RecordingOpener opener;
  base::Runtime runtime(2, 2);
  std::shared_ptr<CommandBridge> commands;
  std::jthread asker;
  bool setup_ok = false;

  ShellOptions options;
  options.single_instance = false;
  options.application_id = "app.norvelta.desktop.quit-test";
  options.opener = &opener;
  // Never the sign-in service's fixed port, which an open window holds.
  options.sign_in_port = 0;
  options.hooks.on_web_view_created.push_back(
      [&](const ShellContext& context) { commands = CommandBridge::attach(context, runtime); });
  options.hooks.on_setup_finished = [&](const Status& status) {
    setup_ok = static_cast<bool>(status);
    // As a command task would: from a thread of its own, while the loop runs.
    asker = std::jthread([&] { commands->router().app().quit(); });
  };
  auto shell = Shell::create(std::move(options));
  ASSERT_TRUE(shell) << shell.error();
  EXPECT_EQ((*shell)->run(), 0);
  EXPECT_TRUE(setup_ok);
  asker = std::jthread();
  shell->reset();
  commands.reset();
  std::error_code ec;
  std::filesystem::remove_all(temp, ec);
}

}  // namespace
}  // namespace norvelta::app
