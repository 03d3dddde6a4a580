// The command bridge under load in the real window of a Chinese session:
// hundreds of calls at once from the page, answered from worker threads in
// every order, with failures, calls answered seconds late, calls whose
// answer is dropped, cloud commands that fail, events sent from workers all
// the while, the language switched back and forth and text typed into the
// library's search field, for a fixed number of rounds; then a page that
// reloads with calls still in flight. The process must live through it and
// every call must get its one answer. Every call into
// GTK, WebKit or JavaScriptCore is checked to be on the main thread (this
// build aborts otherwise).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/command_bridge.h"
#include "app/run.h"
#include "platform/main_thread.h"
#include "support/files.h"
#include "support/gui.h"
#include "support/harness_window.h"
#include "support/page_driver.h"

namespace norvelta::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::spin_until;

// GLib reads the locale once, before anything else calls into it.
const bool kChineseLocale = test_support::use_chinese_locale();

constexpr int kRounds = 4;
// Late answers handed to the bridge so far.
std::atomic<int> slow_answers = 0;
constexpr int kCallsPerRound = 320;

// Commands of the test's own beside the real table: answers from the task
// pool and from the blocking pool (late), errors, and answers that are
// dropped.
std::vector<CommandSpec> stress_commands() {
  std::vector<CommandSpec> commands;
  commands.push_back({"stress_echo", Runs::task, [](const CommandContext& c, Reply& reply) {
                        auto n = c.args.unsigned_integer("n");
                        if (!n) return reply.error(n.error());
                        reply.value(nlohmann::ordered_json{{"n", *n}});
                      }});
  commands.push_back({"stress_fail", Runs::task, [](const CommandContext& c, Reply& reply) {
                        auto n = c.args.unsigned_integer("n");
                        reply.error("stress failure " + std::to_string(n ? *n : 0));
                      }});
  commands.push_back({"stress_slow", Runs::task, [](const CommandContext& c, Reply& reply) {
                        auto n = c.args.unsigned_integer("n");
                        auto ms = c.args.unsigned_integer("ms");
                        if (!n || !ms) return reply.error("bad arguments");
                        c.app.runtime->post_blocking([answer = std::move(reply), n = *n, ms = *ms]() mutable {
                          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                          answer.value(nlohmann::ordered_json{{"n", n}});
                          ++slow_answers;
                        });
                      }});
  commands.push_back({"stress_drop", Runs::task, [](const CommandContext&, Reply& reply) {
                        // Taken and let go without an answer, on a worker.
                        Reply dropped = std::move(reply);
                      }});
  commands.push_back({"stress_emit", Runs::task, [](const CommandContext& c, Reply& reply) {
                        auto n = c.args.unsigned_integer("n");
                        if (c.app.emit) c.app.emit("stress-event", std::to_string(n ? *n : 0));
                        reply.value(nlohmann::ordered_json{{"n", n ? *n : 0}});
                      }});
  return commands;
}

// One round in the page: every call is started at once (none awaited),
// and while they are in flight the user types into the search field and
// switches the language. Answers how many calls settled as expected and
// the first few that did not.
constexpr const char* kRound = R"js(
  const round = __ROUND__, count = __COUNT__;
  const bridge = window.__NORVELTA__;
  if (!window.__stressEvents) {
    window.__stressEvents = 0;
    await bridge.listen('stress-event', () => { window.__stressEvents++; });
  }
  const expectValue = (p, n) => p.then((v) => (v && v.n === n ? 'ok' : 'wrong value ' + JSON.stringify(v)),
                                       (e) => 'rejected ' + String(e));
  const expectError = (p, text) => p.then((v) => 'resolved ' + JSON.stringify(v),
                                          (e) => (typeof e === 'string' && (text === null ? e.length > 0 : e === text)
                                                  ? 'ok' : 'wrong error ' + String(e)));
  const settled = (p) => p.then(() => 'ok', (e) => (typeof e === 'string' ? 'ok' : 'not a string ' + String(e)));
  const search = () => all('input').find((el) => shown(el) &&
      ['Search skills', '\u641c\u7d22 Skill'].includes(el.getAttribute('placeholder')));
  const languageButton = () => all('button').find((b) => shown(b) &&
      ['Switch to Chinese', '\u5207\u6362\u5230\u82f1\u6587'].includes(b.getAttribute('aria-label')));
  const calls = [];
  let typed = 0, switched = 0;
  for (let i = 0; i < count; i++) {
    const n = round * 100000 + i;
    switch (i % 9) {
      case 0: calls.push(expectValue(bridge.invoke('stress_echo', {n}), n)); break;
      case 1: calls.push(expectError(bridge.invoke('stress_fail', {n}), 'stress failure ' + n)); break;
      case 2: {
        // Most answer within a moment; a few stall for seconds, as a
        // market search on a slow network does.
        const ms = i % 90 === 2 ? 2500 : (i * 37) % 300;
        calls.push(expectValue(bridge.invoke('stress_slow', {n, ms}), n));
        break;
      }
      case 3: calls.push(expectError(bridge.invoke('stress_drop', {n}), 'command stress_drop was not answered')); break;
      case 4: calls.push(expectValue(bridge.invoke('stress_emit', {n}), n)); break;
      case 5: calls.push(expectError(bridge.invoke('list_market_skills', {query: '\u7b14\u8bb0' + i, authToken: 't'}), null)); break;
      case 6: calls.push(settled(bridge.invoke('upload_local_skills', {skillPaths: ['/nowhere/' + n + '/SKILL.md'], authToken: 't'}))); break;
      case 7: calls.push(settled(bridge.invoke('scan_skills', {force: i % 2 === 0}))); break;
      case 8: calls.push(expectError(bridge.invoke('no_such_command', {n}), 'command no_such_command not found')); break;
    }
    if (i % 40 === 20 && search()) { type(search(), '\u7b14\u8bb0 note ' + i); typed++; }
    if (i % 110 === 55 && languageButton()) { press(languageButton()); switched++; }
    if (i % 16 === 0) await new Promise((resolve) => setTimeout(resolve, 0));
  }
  const outcomes = await Promise.all(calls);
  const bad = outcomes.filter((o) => o !== 'ok');
  return {answered: outcomes.length, bad: bad.length, first: bad.slice(0, 5), typed, switched,
          lang: document.documentElement.lang, stored: localStorage.getItem('norvelta.language')};
)js";

class BridgeStressWindow : public test_support::HarnessWindowSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kChineseLocale);
    ASSERT_NO_FATAL_FAILURE(require_harness());
    use_private_folders("bridge-stress-gui");
    for (const char* name : {"meeting-notes", "release-notes", "review-notes"}) {
      test_support::write_file(*temp_ / "home/.agents/skills" / name / "SKILL.md",
                               std::string("---\nname: ") + name +
                                   "\ndescription: Notes \xe7\xac\x94\xe8\xae\xb0\n---\n\nTake notes.\n");
    }
    ShellOptions options;
    options.application_id = "app.norvelta.desktop.bridge-stress-test";
    // Nothing listens there: every cloud command fails at once.
    options.api_origin = "http://127.0.0.1:9";
    ASSERT_NO_FATAL_FAILURE(open_harness_window(
        std::move(options),
        {.task_threads = 4, .blocking_threads = 8, .extra_commands = stress_commands(), .width = 1060, .height = 760}));
  }
};

TEST_F(BridgeStressWindow, EveryOverlappingCallIsAnsweredWhileTheUserTypesAndSwitchesLanguage) {
  auto driver = page();
  // The library with its search field, in the session's language.
  ASSERT_TRUE(driver.wait_for("find('\u6211\u7684\u6280\u80fd')", 60s))
      << driver.run("return document.body.innerText;");
  driver.act("return press('\u6211\u7684\u6280\u80fd');");
  ASSERT_TRUE(driver.wait_for("texts('#root main .text-title').length === 3", 60s))
      << driver.run("return document.body.innerText;");

  // Events sent from a worker thread the whole time.
  std::atomic<bool> stop = false;
  std::thread emitter([&] {
    while (!stop) {
      (*commands_)->bridge().emit("stress-event", "null");
      std::this_thread::sleep_for(1ms);
    }
  });
  int typed = 0;
  int switched = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::string script = kRound;
    script.replace(script.find("__ROUND__"), 9, std::to_string(round));
    script.replace(script.find("__COUNT__"), 9, std::to_string(kCallsPerRound));
    json outcome = driver.run(script, 120s);
    ASSERT_TRUE(outcome.is_object()) << outcome.dump();
    ASSERT_FALSE(outcome.contains("error")) << outcome.dump();
    EXPECT_EQ(outcome["answered"], kCallsPerRound) << outcome.dump();
    EXPECT_EQ(outcome["bad"], 0) << outcome.dump();
    // The language chosen is stored the moment it is chosen.
    EXPECT_EQ(outcome["stored"], outcome["lang"]) << outcome.dump();
    typed += outcome.value("typed", 0);
    switched += outcome.value("switched", 0);
  }
  stop = true;
  emitter.join();
  // The rounds really typed and switched, and the window is still there.
  EXPECT_GT(typed, 0);
  EXPECT_GT(switched, 0);
  EXPECT_TRUE(uri().ends_with("/harness/index.html")) << uri();
  json events = driver.run("return window.__stressEvents;");
  EXPECT_TRUE(events.is_number() && events.get<int>() > 0) << events;
  auto file = test_support::test_output_folder("bridge_stress_gui") / "after-rounds.png";
  EXPECT_TRUE(test_support::save_screenshot(view(), file)) << file;
}

TEST_F(BridgeStressWindow, AnswersForAPageThatWentAwayAreDroppedAndTheNextPageIsServed) {
  auto driver = page();
  int before = slow_answers;
  constexpr int kLate = 120;
  // Calls left in flight (never awaited) by a page that then reloads: their
  // answers arrive for a script context that is gone.
  json started = driver.run("for (let i = 0; i < " + std::to_string(kLate) +
                            "; i++) { window.__NORVELTA__.invoke('stress_slow', {n: i, ms: 50 + (i * 13) % 400})"
                            ".catch(() => {}); window.__NORVELTA__.invoke('stress_drop', {n: i}).catch(() => {}); }"
                            "return true;");
  ASSERT_EQ(started, true) << started.dump();
  webkit_web_view_reload(view());
  ASSERT_TRUE(spin_until([&] { return slow_answers >= before + kLate; }, 60s)) << slow_answers - before;
  ASSERT_TRUE(spin_until([] { return !webkit_web_view_is_loading(view()); }));
  std::string script = kRound;
  script.replace(script.find("__ROUND__"), 9, "9");
  script.replace(script.find("__COUNT__"), 9, "90");
  json outcome = driver.run(script, 120s);
  EXPECT_EQ(outcome["answered"], 90) << outcome.dump();
  EXPECT_EQ(outcome["bad"], 0) << outcome.dump();
  EXPECT_TRUE(uri().ends_with("/harness/index.html")) << uri();
}

TEST_F(BridgeStressWindow, AQuitAskedForOnAWorkerRunsOnTheMainThread) {
  // The main thread is not in its loop while the worker asks (it waits for
  // the worker), so nobody owns the main context at that moment.
  std::thread([] { (*commands_)->router().app().quit(); }).join();
  // Work queued after the quit runs after it, on the main loop.
  std::atomic<bool> after = false;
  std::thread([&] { platform::run_on_main_thread([&] { after = true; }); }).join();
  EXPECT_TRUE(spin_until([&] { return after.load(); }));
}

}  // namespace
}  // namespace norvelta::app
