// The page bridge in a real WebKitGTK view: a page of the norvelta-web
// scheme calls commands through window.__NORVELTA__, receives events, and a
// frame of another origin cannot call anything.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "app/router.h"
#include "base/env.h"
#include "base/runtime.h"
#include "desktop_update/desktop_update_state.h"
#include "platform/bridge.h"
#include "server/server_state.h"
#include "skills/scanner.h"
#include "skills/skill_index.h"
#include "support/environment.h"
#include "support/gui.h"
#include "support/server_state.h"

namespace norvelta::app {
namespace {

using nlohmann::json;
using test_support::spin_until;

// Drives the bridge from inside an offscreen WebKit view that loads its pages from a custom URI
// scheme. A call goes from page script through the bridge to a Router over the real command table
// plus an echo command, and the reply settles the page's promise. The fixture's js() and invoke()
// run scripts in the top page and bring the result back as text or JSON. Replies and events arrive
// only while the main loop turns, so the tests spin it instead of sleeping. The embedded frame
// shares the scheme but has the host "other" instead of "localhost", which makes it a different
// origin.
constexpr const char* kTopPage = R"(<!doctype html><html><body>top
<iframe id="other" src="norvelta-web://other/frame.html"></iframe></body></html>)";

// The frame of another origin tries the message handler with a guessed
// nonce and reports what it got (and whether it can see the bridge).
constexpr const char* kFramePage = R"(<!doctype html><html><body><script>
const report = (what) => parent.postMessage(JSON.stringify(what), '*');
let sees = typeof window.__NORVELTA__;
try {
  window.webkit.messageHandlers.norvelta.postMessage('guess\n{}\necho')
    .then((r) => report({sees, reply: r}), (e) => report({sees, error: String(e)}));
} catch (e) { report({sees, threw: String(e)}); }
</script></body></html>)";

// Chooses the page by substring, so "frame.html?again" still gets the frame page, and a URI
// without "frame.html" gets the top page.
void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* body = uri.find("frame.html") != std::string::npos ? kFramePage : kTopPage;
  // The stream owns a heap copy of the text and releases it with g_free; the length -1 means the
  // text ends at its null byte.
  GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(body), -1, g_free);
  webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
  // The request keeps its own reference to the stream while it reads, so the one created here is
  // dropped.
  g_object_unref(stream);
}

class BridgeGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

  void SetUp() override {
    home = test_support::make_temp_folder("bridge-home");
    // Points the home folder at the temporary one, which is how the scan test finds its skill
    // without touching the real home.
    env.set("HOME", home.string());
    env.set("PATH", "/usr/bin:/bin");

    states = std::make_shared<StateRegistry>();
    // The updater's state of a build without update settings, its root in
    // the test's own folder.
    auto update =
        desktop_update::DesktopUpdateState::initialize_with(home / "updates-v2", desktop_update::WebProtocolRoot(),
                                                            base::RuntimeVersionState(), std::nullopt);
    ASSERT_TRUE(update) << update.error();
    ASSERT_TRUE(states->manage(std::move(*update)));
    ASSERT_TRUE(states->manage(test_support::make_server_state()));
    // Uses the real scanner and not a fake, so scan_skills reads what a test has written to disk.
    ASSERT_TRUE(states->manage(
        std::make_shared<skills::SkillIndexState>([](const fs::path& h) { return skills::scan_home(h); })));
    AppServices app;
    app.runtime = &runtime;
    std::vector<CommandSpec> table = command_table();
    // Counts each run, which lets the frame test prove that nothing got through. The handler runs
    // as a task on the runtime, hence the atomic counter. A missing or invalid "text" is answered
    // with an empty string.
    table.push_back({"echo", Runs::task, [this](const CommandContext& c, Reply& reply) {
                       ++dispatched;
                       reply.value(nlohmann::ordered_json(c.args.text("text").value_or("")));
                     }});
    router = std::make_unique<Router>(std::move(app), states, std::move(table));

    // An ephemeral context keeps its website data in memory, so nothing stored by one test reaches
    // the next.
    context = webkit_web_context_new_ephemeral();
    // The scheme has to be registered before the load below, or WebKit could not fetch the page.
    webkit_web_context_register_uri_scheme(context, "norvelta-web", serve, nullptr, nullptr);
    manager = webkit_user_content_manager_new();
    // The context and the content manager are construct-only properties of the view, so they are
    // passed here and cannot be set later.
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
    window = gtk_offscreen_window_new();
    // The container takes over the view's floating reference. The window then owns the view, which
    // is why TearDown destroys just the window.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    // Attached before the page is loaded, so that the bridge is in place for its first document.
    bridge = platform::attach_bridge(view, manager,
                                     [this](std::string_view name, std::string_view args, platform::BridgeReply r) {
                                       // Dispatchers that lose a call: the page still gets an answer.
                                       if (name == "dropped_by_dispatcher") return;
                                       // The reply is a by-value parameter, so the early return
                                       // and the unwinding exception both destroy it unanswered.
                                       // That must settle the page's promise with a "was not
                                       // answered" error instead of leaving it pending.
                                       if (name == "throws_in_dispatcher") throw std::runtime_error("lost");
                                       router->dispatch(name, args, std::move(r));
                                     });
    webkit_web_view_load_uri(view, "norvelta-web://localhost/index.html");
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
  }

  void TearDown() override {
    // The window goes first and takes the view with it, while the manager and context are still
    // referenced. The router follows after that, because the bridge callback dereferences it.
    gtk_widget_destroy(window);
    g_object_unref(manager);
    g_object_unref(context);
    router.reset();
    fs::remove_all(home);
  }

  // Runs an async function body in the page and answers its string result.
  std::string js(const std::string& body) {
    auto answer = test_support::call_page_function(view, body, nullptr, std::chrono::seconds(30));
    // A script failure becomes ordinary text, so a failing comparison prints the JavaScript
    // message.
    return answer.error ? "JS ERROR: " + *answer.error : answer.value;
  }

  // invoke() through the page; {"ok":..,"value"|"error","type"}.
  json invoke(const std::string& name, const std::string& args_json) {
    // The name is quoted as a JSON string, but the arguments are pasted in as a JavaScript
    // expression. That allows undefined and unquoted keys such as {force: true}, and it means text
    // values must already be escaped by the caller.
    std::string text = js("try { const v = await window.__NORVELTA__.invoke(" + json(name).dump() + ", " + args_json +
                          "); return JSON.stringify({ok: true, value: v}); } catch (e) { "
                          "return JSON.stringify({ok: false, error: e, type: typeof e}); }");
    // With exceptions turned off, text that is not JSON, such as a "JS ERROR: " answer, gives a
    // discarded value instead of throwing.
    return json::parse(text, nullptr, false);
  }

  base::MapEnvironment env;
  base::ScopedEnvironment scoped{env};
  fs::path home;
  base::Runtime runtime{2, 2};
  std::shared_ptr<StateRegistry> states;
  std::unique_ptr<Router> router;
  std::atomic<int> dispatched{0};
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* manager = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  // Declared last and so destroyed first, before the router pointer, runtime and states that its
  // callback or the calls rely on.
  std::shared_ptr<platform::Bridge> bridge;
};

TEST_F(BridgeGuiTest, RoundTripErrorsAndEvents) {
  EXPECT_EQ(js("return String(window.__NORVELTA__ && window.__NORVELTA__.desktop);"), "true");

  // The non-ASCII letter and the escaped quotes check that text survives encoding in both
  // directions.
  json echoed = invoke("echo", R"({text: "héllo \"there\""})");
  EXPECT_EQ(echoed, json::parse(R"({"ok":true,"value":"héllo \"there\""})"));

  // An error reaches the page as the exact text, a plain string.
  json refused = invoke("plan_skill_open_with_agent", R"({agent: "workbuddy", skillPath: "/a/SKILL.md"})");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["type"], "string");
  EXPECT_EQ(refused["error"], "Selected Agent does not support local Skill installation");
  EXPECT_EQ(invoke("no_such_command", "undefined")["error"], "command no_such_command not found");
  // A command without arguments accepts undefined in their place, and a build without update
  // settings reports itself as disabled.
  EXPECT_EQ(invoke("desktop_update_status", "undefined")["value"]["enabled"], false);
  EXPECT_EQ(invoke("dropped_by_dispatcher", "{}")["error"], "command dropped_by_dispatcher was not answered");
  EXPECT_EQ(invoke("throws_in_dispatcher", "{}")["error"], "command throws_in_dispatcher was not answered");

  // An event emitted from another thread reaches a listener; after unlisten
  // it no longer does.
  js("window.__events = []; window.__unlisten = await window.__NORVELTA__.listen('norvelta://desktop-update-status', "
     "(e) => window.__events.push(e)); return 'ok';");
  // The main thread waits in join() while the worker emits, so emit() has to return without
  // needing the main loop. The event is delivered later, while spin_until turns the loop.
  std::thread([&] { bridge->emit("norvelta://desktop-update-status", R"({"state":"idle"})"); }).join();
  std::string events;
  ASSERT_TRUE(spin_until([&] {
    events = js("return JSON.stringify(window.__events);");
    return events != "[]";
  }));
  // The payload arrives as a parsed object, not as the JSON text that was given to emit().
  EXPECT_EQ(json::parse(events),
            json::parse(R"([{"event":"norvelta://desktop-update-status","payload":{"state":"idle"}}])"));
  // The second call covers a listener that is removed twice.
  js("window.__unlisten(); window.__unlisten(); return 'ok';");
  bridge->emit("norvelta://desktop-update-status", "null");
  // A missing event cannot be waited for, so the loop gets 50 non-blocking turns in which a
  // wrongly kept listener could still receive it.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(json::parse(js("return JSON.stringify(window.__events);")).size(), 1u);
}

TEST_F(BridgeGuiTest, AFrameOfAnotherOriginCannotCall) {
  // The frame may have reported during the first load, before this listener existed. Changing its
  // address loads it again, so that a report is sent while someone listens.
  js("window.__frameReports = []; window.addEventListener('message', (e) => window.__frameReports.push(e.data)); "
     "document.getElementById('other').src = 'norvelta-web://other/frame.html?again'; return 'ok';");
  std::string reports;
  ASSERT_TRUE(spin_until([&] {
    reports = js("return JSON.stringify(window.__frameReports);");
    return reports != "[]";
  }));
  // Parsed twice: the outer text is the array of messages, and each message is itself a JSON
  // string built by the frame.
  json report = json::parse(json::parse(reports)[0].get<std::string>());
  EXPECT_EQ(report["sees"], "undefined") << report.dump();
  std::fprintf(stderr, "frame report: %s\n", report.dump().c_str());
  // Either the handler is not offered to the frame at all, or it refuses.
  if (report.contains("reply")) {
    // A refusal resolves the raw handler's promise with JSON text that carries the error, so it
    // shows up as "reply" and not as "error".
    EXPECT_EQ(json::parse(report["reply"].get<std::string>())["error"],
              "command bridge refused a call from an untrusted frame");
  }
  // The frame asked for echo, so a count of 0 shows that its call never reached the command.
  EXPECT_EQ(dispatched.load(), 0);
}

TEST_F(BridgeGuiTest, ScanSkillsReturnsTheSkillOfATemporaryHome) {
  fs::create_directories(home / ".claude/skills/only-one");
  std::ofstream(home / ".claude/skills/only-one/SKILL.md") << "---\nname: only-one\ndescription: The one\n---\nx\n";
  json scanned = invoke("scan_skills", "{force: true}");
  ASSERT_EQ(scanned["ok"], true) << scanned.dump();
  // Exactly one skill also shows that no folder outside the temporary home was scanned.
  ASSERT_EQ(scanned["value"]["skills"].size(), 1u) << scanned.dump();
  EXPECT_EQ(scanned["value"]["skills"][0]["name"], "only-one");
}

}  // namespace
}  // namespace norvelta::app
