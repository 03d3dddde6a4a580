// The library in the built application, signed in, as a user meets it: the
// real window with the embedded interface and the production command
// bridge, stand-ins of the test's own (never those of `make run`), the fake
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

#include "base/runtime.h"
#include "support/devstack.h"
#include "support/files.h"
#include "support/page_driver.h"
#include "support/run_stack_window.h"

namespace norvelta::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::http_request;
using test_support::PageDriver;
using test_support::read_file;

const std::string kDemoUser = "user_2demoNorveltaUser0001";

class SignedInLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new test_support::RunStackSession;
    session_->start("library-signed-in", "signed-in-notes", "Synced by a signed-in user");
    if (!session_->ready()) return;
    runtime_ = new base::Runtime(2, 2);
    window_ = new test_support::RunStackWindow;
    ASSERT_TRUE(window_->open("app.norvelta.desktop.library-signed-in-test", *runtime_));
    ready_ = true;
  }

  static void TearDownTestSuite() {
    delete window_;
    delete runtime_;
    session_->stop();
    delete session_;
  }

  void SetUp() override {
    ASSERT_TRUE(session_->keyring()) << "gnome-keyring-daemon did not start (scripts/install-deps installs it)";
    if (!ready_ && session_->sign_in_port_taken()) GTEST_SKIP() << session_->skip_reason();
    ASSERT_TRUE(ready_) << session_->skip_reason();
  }

  static WebKitWebView* view() { return window_->view(); }
  static PageDriver page() { return window_->page(); }
  static std::string body_text() { return window_->body_text(); }

  static inline test_support::RunStackSession* session_ = nullptr;
  static inline base::Runtime* runtime_ = nullptr;
  static inline test_support::RunStackWindow* window_ = nullptr;
  static inline bool ready_ = false;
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
  const std::string cloud = session_->cloud();
  json state = json::parse(http_request(cloud, "GET", "/__control/state").body);
  bool synced = false;
  for (const json& skill : state.at("accounts").at(kDemoUser).at("synced")) {
    synced = synced || skill.at("skillKey") == "signed-in-notes";
  }
  EXPECT_TRUE(synced) << state.at("accounts").dump();
  std::vector<json> puts;
  for (const json& entry : json::parse(http_request(cloud, "GET", "/__control/requests").body)) {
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
  std::string text = read_file(session_->folder() / "home/.claude/skills/release-checklist/SKILL.md");
  EXPECT_NE(text.find("name: release-checklist"), std::string::npos) << text;

  auto file = test_support::test_output_folder("library_signed_in_gui") / "signed-in-upload-download.png";
  EXPECT_TRUE(test_support::save_screenshot(view(), file)) << file;
}

}  // namespace
}  // namespace norvelta::app
