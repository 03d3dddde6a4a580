// A required shell update end to end: the update stand-in's policy requires
// a newer shell, so the application shows its blocking screen; Install
// downloads the stand-in installer (a small program named like the Linux
// AppImage that records that it ran) with the progress shown from the status
// events, verifies it, starts it, and the application quits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "app/update_window.h"

namespace norvelta::app {
namespace {

using namespace std::chrono_literals;
using test_support::spin_until;
using test_support::UpdateStandIn;

constexpr const char* kSuite = "update_shell_gui";

struct Scenario {
  nlohmann::json published;
  std::string installer;
  fs::path marker;
  GApplication* application = nullptr;
  bool guard_fired = false;
  guint guard = 0;
};

class UpdateShellWindow : public UpdateWindowSuite {
 protected:
  static void SetUpTestSuite() { use_private_folders("update-shell-gui"); }

  // What the user sees and does, from the start to the installer's start.
  static void user_steps(const Scenario& s) {
    window_started();
    ASSERT_TRUE(page().wait_for("document.body && document.body.innerText.includes('Norvelta must be updated')", 30s))
        << body_text();
    EXPECT_NE(body_text().find("Install 9.9.9 to continue."), std::string::npos) << body_text();
    EXPECT_NE(body_text().find("Required security fixes."), std::string::npos);
    EXPECT_EQ(status().decision, "required-shell");
    screenshot(kSuite, "required-update");

    page().act("return press('Download and install');");
    // The button follows the progress that only the status events carry (the
    // command answers once, at the end): a percentage between the first
    // piece and the last.
    std::string shown;
    ASSERT_TRUE(spin_until(
        [&] {
          shown = body_text();
          std::smatch m;
          return std::regex_search(shown, m, std::regex("Downloading (\\d+)%")) && std::stoi(m[1]) > 0 &&
                 std::stoi(m[1]) < 100;
        },
        30s))
        << shown;
    screenshot(kSuite, "downloading");

    // The shell creates the marker before `echo` writes its line, so wait for
    // the whole line rather than for the file.
    ASSERT_TRUE(
        spin_until([&] { return fs::exists(s.marker) && test_support::read_file(s.marker).ends_with('\n'); }, 30s))
        << "the installer ran";
    fs::path saved = update_root() / "shell/9.9.9" / s.published.at("fileName").get<std::string>();
    EXPECT_EQ(test_support::read_file(s.marker), "ran " + saved.string() + "\n");
    EXPECT_EQ(test_support::read_file(saved), s.installer);
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(status().state, "applying");
    EXPECT_FALSE(status().progress);
  }
};

TEST_F(UpdateShellWindow, ARequiredShellBlocksTheInterfaceAndInstallStartsTheInstallerAndQuits) {
  auto stand_in = UpdateStandIn::fresh("shell-gui");
  Scenario s;
  s.marker = *temp_ / "installer-ran";
  // A shell script that runs as the AppImage would, padded so that its
  // download takes a moment.
  s.installer = "#!/bin/sh\necho \"ran $0\" > '" + s.marker.string() + "'\n#" + std::string(128 * 1024, 'x') + "\n";
  s.published = stand_in.publish_installer("9.9.9", s.installer,
                                           {{"enforcement", "required"}, {"releaseNotes", "Required security fixes."}});
  stand_in.add_fault({{"path", s.published.at("path")}, {"kind", "throttle"}, {"chunkBytes", 4096}, {"delayMs", 60}});

  // The program's own event loop runs the window, and the user's steps run
  // inside it. Once they are done the loop must end by itself, because the
  // application was asked to quit; a guard ends it otherwise.
  start_application(stand_in, "update-shell-test", /*open=*/false);
  s.application = G_APPLICATION(shell_->application());
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* s = static_cast<Scenario*>(data);
        user_steps(*s);
        s->guard = g_timeout_add_seconds(
            10,
            +[](gpointer data) -> gboolean {
              auto* s = static_cast<Scenario*>(data);
              s->guard_fired = true;
              g_application_quit(s->application);
              return G_SOURCE_REMOVE;
            },
            s);
        return G_SOURCE_REMOVE;
      },
      &s);
  int exit_status = shell_->run();
  if (s.guard && !s.guard_fired) g_source_remove(s.guard);
  EXPECT_NE(s.guard, 0u) << "the user's steps ran";
  EXPECT_FALSE(s.guard_fired) << "the application did not quit after starting the installer";
  EXPECT_EQ(exit_status, 0);
}

}  // namespace
}  // namespace norvelta::app
