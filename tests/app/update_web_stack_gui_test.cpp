// Web bundle updates end to end: the application starts against the update
// stand-in offering a newer interface built from web/ like a release; the
// update gate checks, the bundle downloads, is activated and reports ready,
// and the next start restores it without downloading it again. Refused
// updates (a bad policy, a bad bundle) leave the running interface and
// current.json as they were, and a bundle that never reports ready gives way
// to the built-in interface after the watchdog.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/update_window.h"
#include "desktop_update/web_activation.h"
#include "support/temp_dir.h"

namespace norvelta::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::spin_until;
using test_support::UpdateStandIn;

constexpr const char* kSuite = "update_web_gui";
// Set (to the entry script the stored bundle must show) in the process that
// plays the application's next start.
constexpr const char* kNextStart = "NORVELTA_UPDATE_WEB_NEXT_START";
const std::string kRelease = "web-5-5a5a5a5";

class UpdateWebWindow : public UpdateWindowSuite {
 protected:
  static void SetUpTestSuite() {
    // The next start of the application is this program again, run by the
    // first test in a process of its own over the same folders.
    if (std::getenv(kNextStart)) return;
    use_private_folders("update-web-gui");
    bundle_ = new fs::path(*temp_ / "bundle");
    build_web_bundle(*bundle_, kRelease);
    stand_in_ = new UpdateStandIn(UpdateStandIn::fresh("web-gui"));
  }

  void SetUp() override {
    bool next_start = std::getenv(kNextStart) != nullptr;
    bool is_next_start_test = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) ==
                              "TheNextStartRestoresTheStoredBundle";
    if (next_start != is_next_start_test) GTEST_SKIP() << "runs only in (or only outside) the next start";
  }

  static void TearDownTestSuite() {
    UpdateWindowSuite::TearDownTestSuite();
    delete stand_in_;
    delete bundle_;
  }

  static bool busy(const desktop_update::UpdateStatus& status) {
    return status.state == "checking" || status.state == "downloading" || status.state == "applying";
  }

  // Lets the update gate check again, as coming back online does, and
  // waits until the updater has begun a check after `before`. The gate
  // drops the event while its previous check is still settling (after a
  // failure it asks for the status once more), so the event is sent again
  // until a check begins; a copy the gate drops does no harm.
  static void check_again(const std::optional<std::string>& before) {
    bool begun = false;
    for (int sent = 0; sent < 15 && !begun; ++sent) {
      page().act("window.dispatchEvent(new Event('online')); return true;");
      begun = spin_until(
          [&] {
            auto now = status();
            return busy(now) || now.last_checked_at != before;
          },
          2s);
    }
    EXPECT_TRUE(begun) << "no check began after " << before.value_or("none");
  }

  // Waits until a check that began after `before` has ended in a refusal
  // (the policy) or a failed install (the bundle).
  static desktop_update::UpdateStatus wait_for_check_after(const std::optional<std::string>& before) {
    desktop_update::UpdateStatus seen;
    bool ended = spin_until(
        [&] {
          seen = status();
          return seen.last_checked_at != before && (seen.state == "local-only" || seen.state == "error");
        },
        30s);
    EXPECT_TRUE(ended) << "state " << seen.state;
    return seen;
  }

  static inline fs::path* bundle_ = nullptr;
  static inline UpdateStandIn* stand_in_ = nullptr;
};

TEST_F(UpdateWebWindow, ANewerBundleIsInstalledActivatedReportsReadyAndIsRestoredAtTheNextStart) {
  auto published = stand_in_->publish_bundle_folder(5, *bundle_, {{"releaseId", kRelease}});
  // Slowly enough to see the checking screen while the archive arrives.
  stand_in_->add_fault(
      {{"path", published.at("path")}, {"kind", "throttle"}, {"chunkBytes", 32768}, {"delayMs", 200}, {"times", 1}});
  start_application(*stand_in_, "update-web-test");

  ASSERT_TRUE(page().wait_for("document.body && document.body.innerText.includes('Checking and applying')", 20s))
      << body_text();
  screenshot(kSuite, "checking");

  const std::string script = entry_script_of(*bundle_);
  ASSERT_FALSE(script.empty());
  ASSERT_TRUE(spin_until([&] { return current_pointer() && current_pointer()->ready; }, 30s))
      << current_json().value_or("none");
  EXPECT_EQ(current_pointer()->current.release_id, kRelease);
  EXPECT_EQ(current_pointer()->current.sequence, 5u);
  EXPECT_EQ(current_pointer()->current.sha256, published.at("sha256").get<std::string>());
  ASSERT_TRUE(spin_until([&] { return page_loaded() && entry_script_on_screen() == script; }, 20s))
      << entry_script_on_screen();
  // The new interface is past the gate.
  ASSERT_TRUE(page().wait_for("!document.body.innerText.includes('Checking and applying')", 20s));
  auto after = status();
  EXPECT_EQ(after.web_sequence, 5u);
  EXPECT_EQ(after.state, "idle");
  EXPECT_EQ(after.decision, "none");
  EXPECT_EQ(shell_->protocol_root().get(), update_root() / "web" / kRelease / "content");
  screenshot(kSuite, "new-bundle-ready");

  // The next start, a process of its own over the same folders, serves the
  // stored bundle after checking it again; its check finds nothing newer
  // and nothing is downloaded. (This window stays open for the tests below:
  // one process cannot register a second application on the session bus.)
  stand_in_->clear_requests();
  ::setenv(kNextStart, script.c_str(), 1);
  auto next = base::run_process({fs::read_symlink("/proc/self/exe").string(),
                                 "--gtest_filter=UpdateWebWindow.TheNextStartRestoresTheStoredBundle"},
                                {.timeout = 2min});
  ::unsetenv(kNextStart);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->exit_code, 0) << next->out;
  EXPECT_NE(next->out.find("[       OK ] UpdateWebWindow.TheNextStartRestoresTheStoredBundle"), std::string::npos)
      << next->out;
  for (const auto& request : stand_in_->requests()) {
    EXPECT_EQ(request.at("path"), "/v2/channels/stable/policy.json") << "only the policy is fetched";
  }
  EXPECT_EQ(current_pointer()->current.release_id, kRelease);
}

TEST_F(UpdateWebWindow, TheNextStartRestoresTheStoredBundle) {
  const std::string script = std::getenv(kNextStart);
  // The compiled-in origin (the first process's space) and the private
  // folders come with the environment.
  ASSERT_TRUE(fs::exists(fs::path(std::getenv("XDG_DATA_HOME"))));
  runtime_ = new base::Runtime(2, 2);
  setup_finished_ = false;
  ShellOptions options;
  options.single_instance = false;
  options.application_id = "app.norvelta.desktop.update-web-next-start";
  options.hooks.on_web_view_created.push_back(
      [](const ShellContext& context) { commands_ = new auto(CommandBridge::attach(context, *runtime_)); });
  open_shell(std::move(options));
  window_started();
  ASSERT_TRUE(spin_until([&] { return page_loaded() && entry_script_on_screen() == script; }, 20s))
      << entry_script_on_screen();
  ASSERT_TRUE(page().wait_for("!document.body.innerText.includes('Checking and applying')", 20s));
  EXPECT_EQ(status().web_sequence, 5u);
  EXPECT_EQ(status().state, "idle");
  EXPECT_EQ(shell_->protocol_root().get(), update_root() / "web" / kRelease / "content");
  screenshot(kSuite, "next-start-restored");
}

TEST_F(UpdateWebWindow, RefusedUpdatesLeaveTheRunningInterfaceAndCurrentJsonUntouched) {
  ASSERT_TRUE(current_pointer() && current_pointer()->ready) << "runs after the install above";
  const std::string pointer_before = *current_json();
  const fs::path root_before = *shell_->protocol_root().get();

  struct Case {
    std::string name;
    std::function<void(UpdateStandIn&)> arrange;
    std::string error_code;
  };
  auto bundle6 = [](UpdateStandIn& s, std::vector<std::pair<std::string, std::string>> files = {}) {
    if (files.empty()) files = {{"index.html", "<!doctype html><title>six</title>"}};
    return s.publish_bundle(6, files, {{"commit", "6b6b6b6"}});
  };
  const Case cases[] = {
      {"tampered signature",
       [&](UpdateStandIn& s) {
         bundle6(s);
         s.set_policy({{"tamperSignature", true}});
       },
       "POLICY_INVALID"},
      {"expired policy",
       [&](UpdateStandIn& s) {
         bundle6(s);
         s.set_policy({{"issuedAt", -7200}, {"expiresAt", -60}});
       },
       "POLICY_INVALID"},
      {"downgrade",
       [](UpdateStandIn& s) {
         s.publish_bundle(3, {{"index.html", "<p>three</p>"}});
       },
       "POLICY_INVALID"},
      {"oversized bundle",
       [&](UpdateStandIn& s) {
         auto b = bundle6(s);
         s.add_fault({{"path", b.at("path")}, {"kind", "oversize"}, {"extraBytes", 4096}, {"declare", false}});
       },
       "WEB_UPDATE_FAILED"},
      {"wrong digest",
       [&](UpdateStandIn& s) {
         auto b = bundle6(s);
         s.add_fault({{"path", b.at("path")}, {"kind", "wrongDigest"}});
       },
       "WEB_UPDATE_FAILED"},
      {"unsafe archive path",
       [&](UpdateStandIn& s) {
         bundle6(s, {{"index.html", "<p>six</p>"}, {"../escaped.js", "alert(1)"}});
       },
       "WEB_UPDATE_FAILED"},
  };
  // The page on screen carries a mark that a reload would lose.
  page().act("window.__refusalMark = 'kept'; return true;");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stand-in changes only between checks, never under one.
    ASSERT_TRUE(spin_until([] { return !busy(status()); }, 30s)) << status().state;
    stand_in_->reset();
    c.arrange(*stand_in_);
    auto before = status().last_checked_at;
    check_again(before);
    auto after = wait_for_check_after(before);
    EXPECT_EQ(after.error_code, c.error_code);
    EXPECT_EQ(after.web_sequence, 5u);
    EXPECT_EQ(current_json(), pointer_before);
    EXPECT_EQ(shell_->protocol_root().get(), root_before);
    EXPECT_EQ(page().run("return window.__refusalMark || 'reloaded';"), "kept");
    EXPECT_EQ(entry_script_on_screen(), entry_script_of(*bundle_));
    EXPECT_FALSE(fs::exists(update_root() / "web" / "web-6-6b6b6b6"));
    EXPECT_FALSE(fs::exists(update_root() / "escaped.js"));
    EXPECT_FALSE(fs::exists(update_root() / "web" / "escaped.js"));
  }
  screenshot(kSuite, "refused-updates");
}

TEST_F(UpdateWebWindow, ABundleThatNeverReportsReadyIsRolledBackToTheBuiltInInterface) {
  desktop_update::set_ready_timeout_for_test(3s);
  stand_in_->reset();
  stand_in_->publish_bundle(7,
                            {{"index.html", "<!doctype html><title>silent</title><p>This bundle never reports.</p>"}},
                            {{"commit", "7c7c7c7"}});
  auto before = status().last_checked_at;
  check_again(before);
  ASSERT_TRUE(spin_until([] { return page_loaded() && body_text().find("never reports") != std::string::npos; }, 30s))
      << body_text();
  EXPECT_EQ(status().state, "applying");
  // Once the silent bundle is on screen, the service offers nothing newer
  // than the built-in interface, so the check after the rollback finds
  // nothing to install again.
  stand_in_->reset();

  // The rollback empties the scheme's folder first, then deletes the files.
  auto rolled_back = [&] {
    return !shell_->protocol_root().get() && !fs::exists(update_root() / "web" / "web-7-7c7c7c7");
  };
  ASSERT_TRUE(spin_until(rolled_back, 20s)) << "the watchdog rolls back";
  EXPECT_FALSE(current_json()) << "no bundle is active";
  EXPECT_FALSE(fs::exists(update_root() / "web" / "web-7-7c7c7c7"));
  EXPECT_FALSE(fs::exists(update_root() / "web" / kRelease))
      << "the earlier bundle went when the new one was activated";
  EXPECT_EQ(shell_->runtime_versions().web_sequence(), 1u);
  // The compiled-in interface is back and past its gate.
  ASSERT_TRUE(spin_until([] { return page_loaded() && body_text().find("never reports") == std::string::npos; }, 20s));
  ASSERT_TRUE(
      page().wait_for("document.querySelector('script[type=module][src]') && "
                      "!document.body.innerText.includes('Checking and applying')",
                      30s))
      << body_text();
  EXPECT_NE(entry_script_on_screen(), entry_script_of(*bundle_));
  EXPECT_NE(status().last_checked_at, before);
  screenshot(kSuite, "rolled-back");
}

}  // namespace
}  // namespace norvelta::app
