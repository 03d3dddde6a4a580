// Activation of a downloaded web bundle in the real application window: the
// window reloads from the bundle, the bundle's page reports ready through
// the real command bridge and is kept; a bundle that never reports is rolled
// back by the watchdog and the built-in interface returns.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/command_bridge.h"
#include "app/main_window.h"
#include "app/run.h"
#include "app/update_commands.h"
#include "app/web_scheme.h"
#include "base/runtime.h"
#include "desktop_update/desktop_update_state.h"
#include "desktop_update/web_activation.h"
#include "support/files.h"
#include "support/main_loop.h"
#include "support/shell_window.h"

namespace norvelta::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::spin_until;

class UpdateActivationWindow : public test_support::ShellWindowSuite {
 protected:
  static void SetUpTestSuite() {
    use_private_folders("update-activation-gui");
    runtime_ = new base::Runtime(2, 2);
    ShellOptions options;
    options.single_instance = false;
    options.application_id = "app.norvelta.desktop.update-activation-test";
    options.hooks.on_web_view_created.push_back(
        [](const ShellContext& context) { commands_ = new auto(CommandBridge::attach(context, *runtime_)); });
    open_shell(std::move(options));
    ASSERT_TRUE(spin_until([] { return uri() == kEntryUrl && !webkit_web_view_is_loading(view()); }));
  }

  static void TearDownTestSuite() {
    close_shell();
    delete commands_;
    delete runtime_;
    remove_private_folders();
  }

  static std::shared_ptr<desktop_update::DesktopUpdateState> state() {
    return shell_->states()->get<desktop_update::DesktopUpdateState>();
  }

  static std::string title() {
    const char* text = webkit_web_view_get_title(view());
    return text ? text : "";
  }

  // An installed bundle: its entry page and script. The script's name
  // carries the release, as a built bundle's hashed asset names do (assets
  // are served as immutable, so a shared name would come from the cache).
  static desktop_update::WebRecord install(const std::string& release, std::uint64_t sequence,
                                           const std::string& script) {
    fs::path content = *shell_->update_root() / "web" / release / "content";
    test_support::write_file(content / "index.html", "<!doctype html><title>" + release +
                                                         "</title><script src=\"/app-" + release + ".js\"></script>");
    test_support::write_file(content / ("app-" + release + ".js"), script);
    return desktop_update::WebRecord{release, sequence, std::string(64, 'a'), 1};
  }

  // Activates from a worker thread, as check_desktop_updates does, while the
  // main loop runs.
  static Status activate(const desktop_update::WebRecord& record, std::chrono::milliseconds ready_timeout) {
    AppServices services;
    services.load_main_window = main_window_loader(shell_->application());
    desktop_update::UpdateHost host = update_host(services);
    host.ready_timeout = ready_timeout;
    Status outcome;
    test_support::run_on_worker([&] { outcome = desktop_update::activate_web_bundle(state(), host, record); });
    return outcome;
  }

  static inline base::Runtime* runtime_ = nullptr;
  static inline std::shared_ptr<CommandBridge>* commands_ = nullptr;
};

TEST_F(UpdateActivationWindow, AnActivatedBundleReloadsTheWindowAndStaysOnceItReportsReady) {
  auto record = install("web-2-abcdef0", 2, R"(
    window.__NORVELTA__.invoke("report_web_renderer_ready", {releaseId: "web-2-abcdef0"}).then(
      (status) => { document.title = "ready " + status.state + " " + status.webSequence; },
      (error) => { document.title = "failed " + error; });
  )");
  ASSERT_TRUE(activate(record, 20s));
  ASSERT_TRUE(spin_until([] { return title().starts_with("ready") || title().starts_with("failed"); }, 20s)) << title();
  EXPECT_EQ(title(), "ready idle 2");
  EXPECT_EQ(uri(), kEntryUrl);
  auto pointer = desktop_update::read_current_pointer(test_support::read_file(*shell_->update_root() / "current.json"));
  ASSERT_TRUE(pointer);
  EXPECT_TRUE(pointer->ready);
  EXPECT_EQ(pointer->current, record);
  EXPECT_EQ(shell_->runtime_versions().web_sequence(), 2u);
}

TEST_F(UpdateActivationWindow, ABundleThatNeverReportsGivesWayToTheBuiltInInterface) {
  auto record = install("web-3-abcdef0", 3, "document.body.dataset.silent = 'yes';");
  ASSERT_TRUE(activate(record, 1500ms));
  ASSERT_TRUE(spin_until([] { return title() == "web-3-abcdef0"; }, 20s)) << title();
  // The earlier, ready bundle went once the scheme served the new one.
  EXPECT_FALSE(fs::exists(*shell_->update_root() / "web" / "web-2-abcdef0"));

  ASSERT_TRUE(spin_until([] { return title() == "Norvelta" && !webkit_web_view_is_loading(view()); }, 20s)) << title();
  EXPECT_EQ(uri(), kEntryUrl);
  EXPECT_FALSE(fs::exists(*shell_->update_root() / "current.json"));
  EXPECT_FALSE(fs::exists(*shell_->update_root() / "web" / "web-3-abcdef0"));
  EXPECT_FALSE(shell_->protocol_root().get());
  EXPECT_EQ(shell_->runtime_versions().web_sequence(), 1u);
  auto status = state()->status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "error");
  EXPECT_EQ(status->decision, "required-web");
  EXPECT_EQ(status->error_code, "WEB_UPDATE_READY_TIMEOUT");
  EXPECT_EQ(status->target_version, "web-3-abcdef0");
}

}  // namespace
}  // namespace norvelta::app
