// The window's memory over a long session of use: the real start-up and
// command bridge against the cloud stand-in, the window tests' page (the
// product's frame without the sign-in screens) and a small generated home
// folder, driven through the page's own controls for a fixed number of
// rounds. One round is what a user does in a few minutes:
//   view switches through every view, a market search for a text of its own
//   and a category, a library search, the SKILL.md dialog opened and closed,
//   a Rescan, and the language switched to Chinese and back.
// It prints one line per measure:
//   web_rss_kib       the web process's resident set after the warm-up round
//                     and after the last round (each after a short idle
//                     pause), and the ratio of the two
//   web_pss_kib       the same as proportional set sizes
//   web_rss_idle_kib  the resident set after 40 s more without input, when
//                     the window has had its chance to give memory back
//   js_heap_bytes     the page's JavaScript heap at the same two points, or
//                     "unavailable" where the page cannot read it
//   rounds            the rounds driven and the seconds they took
//
//   window_memory_bench <web/dist-harness> <stand-ins' info file> <rounds>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_bridge.h"
#include "app/run.h"
#include "base/runtime.h"
#include "harness_page.h"
#include "support/stand_in_bridge.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::page;
using bench::spin_until;

void pump_for(std::chrono::milliseconds time) {
  auto until = Clock::now() + time;
  spin_until([&] { return Clock::now() >= until; }, std::chrono::seconds(600));
}

// The helpers every driven script starts with. Controls are found by their
// place or id, not by their text, since the language changes every round.
constexpr const char* kHelpers = R"js(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const until = async (test, what, ms = 20000) => {
    const start = performance.now();
    while (!test()) {
      if (performance.now() - start > ms) throw new Error('timed out waiting for ' + what);
      await sleep(10);
    }
  };
  const nav = (index) => document.querySelectorAll('#primary-sidebar nav button')[index];
  const pill = () => document.getElementById('status-pill-text')?.closest('button');
  const idle = () => { const p = pill(); return !!p && !p.disabled; };
  const setValue = (input, text) => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    set.call(input, text);
    input.dispatchEvent(new Event('input', {bubbles: true}));
  };
  const marketSettled = () => {
    const list = document.querySelector('[data-testid=discover-list]');
    return !!list && list.querySelector('.animate-pulse, [data-slot=skeleton]') === null;
  };
  const escape = () => document.activeElement.dispatchEvent(
    new KeyboardEvent('keydown', {key: 'Escape', bubbles: true, cancelable: true}));
)js";

// One round of use; `round` makes its search texts its own, as a user's
// searches over a day are.
constexpr const char* kRound = R"js(
  const does = (part) => parts === 'all' || parts.split(',').includes(part);
  if (does('discover')) {
    // Discover: a search of its own, then back to every category and one of them.
    nav(0).click();
    await until(() => document.getElementById('discover-search'), 'the discover view');
    await until(marketSettled, 'the market');
    const field = document.getElementById('discover-search');
    setValue(field, 'skill ' + round);
    field.form.requestSubmit();
    await frame();
    await until(marketSettled, 'the market search');
    setValue(field, '');
    field.form.requestSubmit();
    await until(() => document.querySelectorAll('[role=tab]').length > 0, 'the categories');
    const tabs = document.querySelectorAll('[role=tab]');
    tabs[1 + (round % (tabs.length - 1))].click();
    await frame();
    await until(marketSettled, 'the category');
  }
  if (does('library') || does('dialog')) {
    nav(1).click();
    await until(() => document.getElementById('skill-search'), 'the library view');
    await until(() => document.querySelectorAll('#root main .text-title').length > 1, 'the library rows');
  }
  if (does('library')) {
    const search = document.getElementById('skill-search');
    setValue(search, 'memory-skill-' + String(round % 40).padStart(3, '0'));
    await frame();
    setValue(search, '');
    await until(() => document.querySelectorAll('#root main .text-title').length > 1, 'the whole library');
  }
  if (does('dialog')) {
    document.querySelector('#root main .text-title').closest('button').click();
    await until(() => document.querySelector('[role=dialog] textarea'), 'the SKILL.md dialog');
    escape();
    await until(() => !document.querySelector('[role=dialog]'), 'the dialog to close');
  }
  if (does('rescan')) {
    await until(idle, 'the frame to be idle');
    pill().click();
    await sleep(50);
    await until(idle, 'the rescan');
  }
  if (does('views')) {
    for (const index of [0, 1, 2, 3]) {
      nav(index).click();
      await sleep(150);
    }
  }
  if (does('language')) {
    // Chinese and back.
    const language = () => [...document.querySelectorAll('header button')].find((b) => b.querySelector('svg.lucide-earth'));
    for (const lang of ['zh-CN', 'en-US']) {
      language().click();
      await until(() => document.documentElement.lang === lang, 'the language ' + lang);
      await frame();
    }
  }
  return true;
)js";

void write_skills(const fs::path& home, int count) {
  static const char* roots[] = {".agents/skills", ".claude/skills", ".cursor/skills"};
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "memory-skill-%03d", i);
    fs::path folder = home / roots[i % 3] / name;
    fs::create_directories(folder);
    std::ofstream(folder / "SKILL.md") << "---\nname: " << name << "\ndescription: Generated skill number " << i
                                       << " for the memory benchmark\n---\n\nDo task " << i << ".\n";
  }
}

// The web processes among this process's descendants (WebKit names them
// "WebKitWebProcess", which the kernel cuts to 15 characters).
std::vector<int> web_processes() {
  std::multimap<int, int> children;
  std::map<int, std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    int pid = std::stoi(name);
    children.emplace(parent, pid);
    names[pid] = line.substr(open + 1, close - open - 1);
  }
  std::vector<int> found;
  std::vector<int> queue{static_cast<int>(getpid())};
  while (!queue.empty()) {
    int pid = queue.back();
    queue.pop_back();
    if (names[pid].starts_with("WebKitWebProces")) found.push_back(pid);
    auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) queue.push_back(it->second);
  }
  return found;
}

long proc_field_kib(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;
  std::string js_heap = "unavailable";
};

Memory measure(WebKitWebView* view) {
  Memory memory;
  for (int pid : web_processes()) {
    std::string base = "/proc/" + std::to_string(pid);
    memory.rss_kib += proc_field_kib(base + "/status", "VmRSS:");
    memory.pss_kib += proc_field_kib(base + "/smaps_rollup", "Pss:");
  }
  // The page's heap, where the engine lets a page read it (WebKitGTK does
  // not: the script then reads JavaScriptCore's collection log instead).
  std::string heap = page(view, "return performance.memory ? performance.memory.usedJSHeapSize : 'unavailable';");
  if (!heap.empty() && heap.find_first_not_of("0123456789") == std::string::npos) memory.js_heap = heap;
  return memory;
}

std::string session_token(const std::string& info) {
  // The script's folder and the info file's name come from the benchmark's
  // own script and hold no quote.
  const char* dir = std::getenv("NORVELTA_DEVSTACK_DIR");
  if (!dir) return "";
  std::string command = "node '" + std::string(dir) + "/session-token.mjs' '" + info + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string token;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) token.append(buffer, n);
  ::pclose(pipe);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

double ratio(double after, double before) { return before > 0 ? after / before : 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: window_memory_bench <dist-harness> <stand-ins' info file> <rounds>\n");
    return 2;
  }
  fs::path harness = fs::canonical(argv[1]);
  std::string info_file = argv[2];
  int rounds = std::atoi(argv[3]);
  // The parts of a round to drive, for finding which one keeps memory:
  // discover, library, dialog, rescan, views, language (all by default).
  const char* chosen = std::getenv("WINDOW_MEMORY_PARTS");
  std::string parts = chosen && *chosen ? chosen : "all";
  std::string cloud;
  {
    std::ifstream in(info_file);
    cloud = nlohmann::json::parse(in).at("cloud").get<std::string>();
  }
  write_skills(std::getenv("HOME"), 120);

  static norvelta::base::Runtime runtime(2, 4);
  static std::shared_ptr<norvelta::app::CommandBridge>* commands = nullptr;
  static std::string* cloud_origin = &cloud;
  norvelta::app::ShellOptions options;
  options.application_id = "app.norvelta.desktop.memory-bench";
  options.hooks.on_web_view_created.push_back([](const norvelta::app::ShellContext& context) {
    commands = new auto(norvelta::test_support::attach_bridge_to_stand_in(context, *cloud_origin, 1, runtime));
  });
  auto shell = bench::open_harness_window(std::move(options), harness, "window_memory_bench");
  if (!shell) return 1;
  WebKitWebView* view = shell->context().web_view;
  std::string token = session_token(info_file);
  if (token.empty()) {
    std::fprintf(stderr, "window_memory_bench: no session token from the stand-ins\n");
    return 1;
  }
  bench::load_harness(view, "?token=" + token);

  const std::string helpers = kHelpers;
  std::string ready = page(view, helpers + R"js(
    await until(() => idle() && nav(1), 'the frame', 300000);
    return true;)js");
  if (ready != "true") {
    std::fprintf(stderr, "window_memory_bench: the frame did not come up: %s\n", ready.c_str());
    return 1;
  }

  // A session token lives a minute: the page gets a fresh one before it ages.
  auto token_at = Clock::now();
  auto run_round = [&](int round) {
    if (Clock::now() - token_at > std::chrono::seconds(30)) {
      std::string fresh = session_token(info_file);
      if (!fresh.empty()) {
        GVariantDict values;
        g_variant_dict_init(&values, nullptr);
        g_variant_dict_insert(&values, "token", "s", fresh.c_str());
        page(view, "window.norveltaHarnessToken(token); return true;", g_variant_dict_end(&values));
        token_at = Clock::now();
      }
    }
    GVariantDict values;
    g_variant_dict_init(&values, nullptr);
    g_variant_dict_insert(&values, "round", "i", round);
    g_variant_dict_insert(&values, "parts", "s", parts.c_str());
    std::string done = page(view, helpers + kRound, g_variant_dict_end(&values));
    if (done != "true") {
      std::fprintf(stderr, "window_memory_bench: round %d failed: %s\n", round, done.c_str());
      return false;
    }
    return true;
  };

  // The warm-up round loads every view, font and catalogue once.
  if (!run_round(0)) return 1;
  pump_for(std::chrono::seconds(3));
  Memory before = measure(view);
  auto start = Clock::now();
  for (int round = 1; round <= rounds; ++round) {
    if (!run_round(round)) return 1;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  pump_for(std::chrono::seconds(3));
  Memory after = measure(view);
  // A user who leaves the window alone gets back what it can release; WebKit
  // looks at its memory pressure every 30 s.
  pump_for(std::chrono::seconds(40));
  Memory idle = measure(view);

  std::printf("web_rss_kib %ld %ld %.2f\n", before.rss_kib, after.rss_kib, ratio(after.rss_kib, before.rss_kib));
  std::printf("web_pss_kib %ld %ld %.2f\n", before.pss_kib, after.pss_kib, ratio(after.pss_kib, before.pss_kib));
  std::printf("web_rss_idle_kib %ld %ld %.2f\n", before.rss_kib, idle.rss_kib, ratio(idle.rss_kib, before.rss_kib));
  if (before.js_heap != "unavailable" && after.js_heap != "unavailable") {
    double b = std::atof(before.js_heap.c_str());
    double a = std::atof(after.js_heap.c_str());
    std::printf("js_heap_bytes %s %s %.2f\n", before.js_heap.c_str(), after.js_heap.c_str(), ratio(a, b));
  } else {
    std::printf("js_heap_bytes unavailable\n");
  }
  std::printf("rounds %d %.0f\n", rounds, seconds);
  delete commands;
  shell.reset();
  return 0;
}
