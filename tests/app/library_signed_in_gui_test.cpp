// The library in the built application, signed in, as a user meets it: the
// real window with the embedded interface and the production command
// bridge, the stand-ins on the ports this build compiled in, the fake
// default browser first on PATH and GNOME Keyring on the test's session bus.
// The user signs in with the default browser, opens "My skills", syncs a
// local skill to the cloud from its row and downloads a skill that another
// computer of theirs synced. Unlike the window tests' page, every cloud
// request carries a session token that the provider's browser script handed
// out, so this is the one test of the library's token path end to end.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_bridge.h"
#include "app/run.h"
#include "app/web_scheme.h"
#include "base/runtime.h"
#include "norvelta/build_config.h"
#include "support/devstack.h"
#include "support/files.h"
#include "support/gui.h"
#include "support/keyring.h"
#include "support/main_loop.h"
#include "support/page_driver.h"
#include "support/run_stack.h"

namespace norvelta::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::http_request;
using test_support::PageDriver;
using test_support::read_file;
using test_support::spin_until;
using test_support::write_file;

const std::string kDemoUser = "user_2demoNorveltaUser0001";

class SignedInLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new fs::path(test_support::use_temp_desktop_folders("library-signed-in"));
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CODEBUDDY_CONFIG_DIR");
    write_file(*temp_ / "home/.agents/skills/signed-in-notes/SKILL.md",
               "---\nname: signed-in-notes\ndescription: Synced by a signed-in user\n---\n\nTake notes.\n");
    keyring_pid_ = test_support::start_unlocked_keyring(*temp_ / "runtime");
    if (keyring_pid_ <= 0) return;
    // The window's sign-in service needs its fixed port as well.
    skip_ = new std::string("port 19886 of the sign-in service is taken");
    if (!test_support::loopback_port_free(19886)) return;
    auto info = test_support::start_run_stack(*temp_);
    *skip_ = "the stand-ins could not start on the run profile's ports (is `make run` open?)";
    if (!info) return;
    stack_ = true;
    cloud_ = new std::string(info->value("cloud", ""));
    // A port of the run set that was taken moves the stand-in elsewhere,
    // where the application cannot follow.
    *skip_ = "the cloud stand-in answers at " + *cloud_ + ", not at the build's " + std::string(build_config::kApiOrigin);
    if (*cloud_ != build_config::kApiOrigin) return;
    std::string path = (test_support::devstack_folder() / "fake-browser").string() + ":" +
                       (std::getenv("PATH") ? std::getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
    runtime_ = new base::Runtime(2, 2);
    ShellOptions options;
    options.single_instance = false;
    options.application_id = "app.norvelta.desktop.library-signed-in-test";
    options.hooks.on_web_view_created.push_back(
        [](const ShellContext& context) { bridge_ = new auto(CommandBridge::attach(context, *runtime_)); });
    auto shell = Shell::create(std::move(options));
    ASSERT_TRUE(shell) << shell.error();
    shell_ = shell->release();
    ASSERT_TRUE(shell_->open_window());
    gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view()))), 1060, 760);
    ASSERT_TRUE(spin_until([] { return test_support::view_uri(view()) == kEntryUrl && !webkit_web_view_is_loading(view()); },
                           60s));
    ready_ = true;
  }

  static void TearDownTestSuite() {
    delete shell_;
    shell_ = nullptr;
    delete bridge_;
    delete runtime_;
    if (stack_) test_support::stop_run_stack(*temp_);
    test_support::stop_keyring(keyring_pid_);
    std::error_code ec;
    fs::remove_all(*temp_, ec);
    delete temp_;
    delete cloud_;
    delete skip_;
  }

  void SetUp() override {
    ASSERT_GT(keyring_pid_, 0) << "gnome-keyring-daemon did not start (scripts/install-deps installs it)";
    if (!ready_) GTEST_SKIP() << *skip_;
  }

  static WebKitWebView* view() { return shell_->context().web_view; }
  static PageDriver page() { return PageDriver(view()); }
  static std::string body_text() { return page().run("return document.body.innerText;").dump(); }

  static inline fs::path* temp_ = nullptr;
  static inline std::string* cloud_ = nullptr;
  static inline std::string* skip_ = nullptr;
  static inline pid_t keyring_pid_ = 0;
  static inline bool stack_ = false;
  static inline bool ready_ = false;
  static inline base::Runtime* runtime_ = nullptr;
  static inline std::shared_ptr<CommandBridge>* bridge_ = nullptr;
  static inline Shell* shell_ = nullptr;
};

TEST_F(SignedInLibrary, SignsInSyncsALocalSkillAndDownloadsACloudSkill) {
  auto driver = page();
  ASSERT_TRUE(driver.wait_for("find('Sign in with default browser')", 60s)) << body_text();
  driver.act("return press('Sign in with default browser');");
  ASSERT_TRUE(driver.wait_for("find('My skills')", 90s)) << body_text();

  driver.act("return press('My skills');");
  const std::string row =
      "all('main .border-b').find((r) => r.querySelector('.text-title')?.textContent === 'signed-in-notes')";
  const std::string sync = row + "?.querySelector('button[aria-label=\"Sync to cloud\"]')";
  ASSERT_TRUE(driver.wait_for(sync + " && !" + sync + ".disabled", 60s)) << body_text();
  driver.act("return press(" + sync + ");");
  ASSERT_TRUE(driver.wait_for(row + ".querySelector('button[aria-label=\"Update cloud\"]')")) << body_text();

  // The stand-in took the upload from the signed-in user's session.
  json state = json::parse(http_request(*cloud_, "GET", "/__control/state").body);
  bool synced = false;
  for (const json& skill : state.at("accounts").at(kDemoUser).at("synced")) {
    synced = synced || skill.at("skillKey") == "signed-in-notes";
  }
  EXPECT_TRUE(synced) << state.at("accounts").dump();
  std::vector<json> puts;
  for (const json& entry : json::parse(http_request(*cloud_, "GET", "/__control/requests").body)) {
    if (entry.at("method") == "PUT" && entry.at("path") == "/api/v1/sync/skills/signed-in-notes") puts.push_back(entry);
  }
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_TRUE(puts[0].at("headers").value("authorization", "").starts_with("Bearer ey")) << puts[0].dump();

  // The seeded skill from another computer goes into Claude Code's folder.
  driver.act("return press('Cloud', '[role=tab]');");
  ASSERT_TRUE(driver.wait_for("find('Download release-checklist to this computer')")) << body_text();
  driver.act("return open('Download to');");
  ASSERT_TRUE(driver.wait_for("find('Claude Code', '[role=option]')"));
  driver.act("return choose('Claude Code');");
  ASSERT_TRUE(driver.wait_for("find('Download to', '[role=combobox]').textContent.includes('Claude Code')"));
  driver.act("return press('Download release-checklist to this computer');");
  ASSERT_TRUE(driver.wait_for("find('Download release-checklist again to this computer')")) << body_text();
  std::string text = read_file(*temp_ / "home/.claude/skills/release-checklist/SKILL.md");
  EXPECT_NE(text.find("name: release-checklist"), std::string::npos) << text;

  auto file = test_support::test_output_folder("library_signed_in_gui") / "signed-in-upload-download.png";
  EXPECT_TRUE(test_support::save_screenshot(view(), file)) << file;
}

}  // namespace
}  // namespace norvelta::app
