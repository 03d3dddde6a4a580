// Commands through the real application window: the shell started inside
// the test process with the production command bridge attached exactly as
// run_with() attaches it, the built-in interface loaded, and calls made
// from that page through window.__NORVELTA__.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/command_bridge.h"
#include "app/run.h"
#include "app/web_scheme.h"
#include "base/runtime.h"
#include "desktop_auth/desktop_auth_state.h"
#include "platform/opener.h"
#include "support/files.h"
#include "support/shell_window.h"

namespace norvelta::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using test_support::spin_until;

class CommandsWindow : public test_support::ShellWindowSuite {
 protected:
  static void SetUpTestSuite() {
    // The scan reads the home folder too: the window finds this skill.
    use_private_folders("commands-gui");
    test_support::write_file(*temp_ / "home/.claude/skills/only-one/SKILL.md",
                             "---\nname: only-one\ndescription: The only skill\n---\nDo the one thing.\n");

    runtime_ = new base::Runtime(2, 2);
    ShellOptions options;
    options.single_instance = false;
    options.application_id = "app.norvelta.desktop.commands-test";
    options.hooks.on_web_view_created.push_back(
        [](const ShellContext& context) { commands_ = new auto(CommandBridge::attach(context, *runtime_)); });
    open_shell(std::move(options));
    ASSERT_NE(commands_, nullptr);
    ASSERT_TRUE(spin_until([] { return uri() == kEntryUrl && !webkit_web_view_is_loading(view()); }));
  }

  static void TearDownTestSuite() {
    close_shell();
    delete commands_;
    // Commands still running answer into a bridge that is gone; the
    // runtime is joined before anything they use goes away.
    delete runtime_;
    remove_private_folders();
  }

  // Runs an async function body in the page; answers its JSON result.
  static json page(const std::string& body) {
    auto answer = test_support::call_page_json(view(), body, nullptr, 60s);
    if (answer.error) return json("page error: " + *answer.error);
    return json::parse(answer.value, nullptr, false);
  }

  // invoke() from the page: {ok, value} or {ok, error, type}.
  static json invoke(const std::string& name, const std::string& args) {
    return page("try { return {ok: true, value: await window.__NORVELTA__.invoke(" + json(name).dump() + ", " + args +
                ")}; } catch (e) { return {ok: false, error: e, type: typeof e}; }");
  }

  static inline base::Runtime* runtime_ = nullptr;
  static inline std::shared_ptr<CommandBridge>* commands_ = nullptr;
};

TEST_F(CommandsWindow, RoundTripsErrorsAndEvents) {
  EXPECT_EQ(page("return window.__NORVELTA__ && window.__NORVELTA__.desktop;"), true);

  // A synchronous and an asynchronous command answer their records.
  json status = invoke("desktop_update_status", "undefined");
  ASSERT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["value"]["enabled"], false);
  json agents = invoke("detect_agents", "{}");
  ASSERT_EQ(agents["ok"], true) << agents.dump();
  EXPECT_TRUE(agents["value"].is_array());

  // Errors arrive as the exact text, a plain string.
  json refused = invoke("plan_skill_open_with_agent", R"({agent: "workbuddy", skillPath: "/x/SKILL.md"})");
  EXPECT_EQ(refused, json({{"ok", false},
                           {"error", "Selected Agent does not support local Skill installation"},
                           {"type", "string"}}));
  EXPECT_EQ(invoke("scan_skills", "{}")["error"],
            "invalid args `force` for command `scan_skills`: missing required key");

  // An event emitted from a worker thread reaches the page's listener.
  page(
      "window.__events = []; await window.__NORVELTA__.listen('desktop-auth-ticket', (e) => "
      "window.__events.push(e)); return true;");
  std::thread([] { (*commands_)->bridge().emit("desktop-auth-ticket", "null"); }).join();
  json events;
  ASSERT_TRUE(spin_until([&] {
    events = page("return window.__events;");
    return events.is_array() && !events.empty();
  }));
  EXPECT_EQ(events, json::parse(R"([{"event":"desktop-auth-ticket","payload":null}])"));
}

TEST_F(CommandsWindow, ScanSkillsReturnsTheSkillOfTheTemporaryHome) {
  json scanned = invoke("scan_skills", "{force: true}");
  ASSERT_EQ(scanned["ok"], true) << scanned.dump();
  ASSERT_EQ(scanned["value"]["skills"].size(), 1u) << scanned.dump();
  EXPECT_EQ(scanned["value"]["skills"][0]["name"], "only-one");
  EXPECT_EQ(scanned["value"]["skills"][0]["path"], (*temp_ / "home/.claude/skills/only-one/SKILL.md").string());
  // The skill can then be read through its path, as the library view does.
  json document = invoke("read_local_skill", "{skillPath: " + scanned["value"]["skills"][0]["path"].dump() + "}");
  ASSERT_EQ(document["ok"], true) << document.dump();
  EXPECT_NE(document["value"].dump().find("Do the one thing."), std::string::npos) << document.dump();
}

// The interface starts the sign-in service as it loads. A test's window
// gives it a free port: the fixed one belongs to the window a person may
// have open while the tests run, which could not start beside it.
TEST_F(CommandsWindow, TheSignInServiceOfATestWindowLeavesTheFixedPortFree) {
  auto state = shell_->states()->get<desktop_auth::DesktopAuthState>();
  ASSERT_TRUE(state);
  std::shared_ptr<desktop_auth::DesktopAuthRuntime> service;
  ASSERT_TRUE(spin_until(
      [&] {
        auto running = state->configured_runtime();
        if (running) service = *running;
        return static_cast<bool>(running);
      },
      60s))
      << "the interface did not start the sign-in service";
  EXPECT_NE(service->port(), desktop_auth::kServicePort);
  EXPECT_NE(service->port(), 0);
  // The page reaches the service where it listens.
  json started =
      invoke("start_desktop_auth_runtime", "{frontendApiUrl: " + json(service->frontend_api_url().href()).dump() + "}");
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["value"]["proxyUrl"], service->proxy_url());
  EXPECT_TRUE(service->proxy_url().starts_with("http://127.0.0.1:" + std::to_string(service->port()) + "/clerk/"));
}

}  // namespace
}  // namespace norvelta::app
