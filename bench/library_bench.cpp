// The library in the real window with thousands of skills: the real start-up
// and command bridge, the window tests' page (the product's frame without the
// sign-in screens) and a generated home folder. It prints one line per
// measure:
//   first_rows_ms      from choosing "My skills" until its first rows are
//                      painted, the scan already cached (and, apart, until
//                      they are in the DOM: the rest is the frame itself)
//   search_p95_ms      per keystroke, until the list shows the new query's
//                      result and a frame was painted (200 keystrokes)
//   rows_in_dom        rendered list rows, and the visible rows plus overscan
//   longest_stall_ms   the longest page task while a Refresh all of the
//                      doubled library runs, the longest while its answer
//                      is taken in, the longest "longtask" entry (where the
//                      web view has them) and the new count
//
//   library_bench <web/dist-harness folder> <skills>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/command_bridge.h"
#include "app/run.h"
#include "base/runtime.h"
#include "harness_page.h"

namespace {

namespace fs = std::filesystem;

using bench::page;

void write_skills(const fs::path& home, int from, int count) {
  static const char* roots[] = {".agents/skills",    ".cursor/skills",    ".claude/skills",
                                ".codebuddy/skills", ".workbuddy/skills", ".codex/skills"};
  for (int i = from; i < from + count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "bench-skill-%05d", i);
    fs::path folder = home / roots[i % 6] / name;
    fs::create_directories(folder);
    std::ofstream(folder / "SKILL.md") << "---\nname: " << name << "\ndescription: Generated skill number " << i
                                       << " for the library benchmark\n---\n\nDo task " << i << ".\n";
  }
}

// Page helpers: a frame painted after the current work, and the row names.
constexpr const char* kHelpers = R"js(
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const names = () => [...document.querySelectorAll('#root main .text-title')].map((el) => el.textContent);
  const button = (label) => [...document.querySelectorAll('button')].find((b) =>
    (b.getAttribute('aria-label') || b.textContent.trim()) === label);
)js";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: library_bench <dist-harness> <skills>\n");
    return 2;
  }
  fs::path harness = fs::canonical(argv[1]);
  int skills = std::atoi(argv[2]);
  fs::path home = std::getenv("HOME");
  write_skills(home, 0, skills);

  static norvelta::base::Runtime runtime(2, 4);
  static std::shared_ptr<norvelta::app::CommandBridge>* commands = nullptr;
  norvelta::app::ShellOptions options;
  options.application_id = "app.norvelta.desktop.library-bench";
  options.hooks.on_web_view_created.push_back([](const norvelta::app::ShellContext& context) {
    commands = new auto(norvelta::app::CommandBridge::attach(context, runtime));
  });
  auto shell = bench::open_harness_window(std::move(options), harness, "library_bench");
  if (!shell) return 1;
  WebKitWebView* view = shell->context().web_view;
  bench::load_harness(view);

  const std::string helpers = kHelpers;
  // The first scan runs when the frame appears, on the discover view; the
  // measure starts once it is cached.
  std::string ready = page(view, helpers + R"js(
    for (let i = 0; i < 6000; i++) {
      const pill = button('Rescan and check for updates');
      if (pill && !pill.disabled && button('My skills')) return true;
      await new Promise((r) => setTimeout(r, 50));
    }
    return false;)js");
  if (ready != "true") {
    std::fprintf(stderr, "library_bench: the frame did not come up: %s\n", ready.c_str());
    return 1;
  }

  std::string first = page(view, helpers + R"js(
    const start = performance.now();
    button('My skills').click();
    while (names().length === 0) await new Promise((r) => setTimeout(r, 1));
    const rows = performance.now() - start;
    await frame();
    const painted = performance.now() - start;
    return [Math.round(painted), Math.round(rows)];)js");
  double painted = 0, in_dom = 0;
  std::sscanf(first.c_str(), "[%lf,%lf]", &painted, &in_dom);
  std::printf("first_rows_ms %.0f\nfirst_rows_in_dom_ms %.0f\n", painted, in_dom);

  std::printf("search_p95_ms %s\n", page(view, helpers + R"js(
    const input = document.getElementById('skill-search');
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    const word = 'skill-0123';
    const times = [];
    let text = '';
    for (let i = 0; i < 200; i++) {
      const step = i % (2 * word.length);
      text = step < word.length ? word.slice(0, step + 1) : word.slice(0, 2 * word.length - step - 1);
      const start = performance.now();
      set.call(input, text);
      input.dispatchEvent(new Event('input', {bubbles: true}));
      const query = text.trim().toLowerCase();
      for (;;) {
        await new Promise((r) => requestAnimationFrame(r));
        const shown = names();
        const empty = document.body.innerText.includes('No skills found');
        if ((shown.length > 0 && shown.every((n) => n.toLowerCase().includes(query) ||
             query === '' )) || empty || !query) break;
        if (performance.now() - start > 5000) break;
      }
      times.push(performance.now() - start);
    }
    set.call(input, '');
    input.dispatchEvent(new Event('input', {bubbles: true}));
    times.sort((a, b) => a - b);
    return Math.round(times[Math.floor(times.length * 0.95)] * 10) / 10;)js")
                                        .c_str());

  std::printf("rows_in_dom %s\n", page(view, helpers + R"js(
    await frame(); await frame();
    const list = document.querySelector('[data-testid=library-list]');
    const rendered = list.querySelectorAll('[data-index]').length;
    const visible = Math.ceil(list.clientHeight / 52);
    return [rendered, visible + 12];)js")
                                      .c_str());

  // Double the library, then answer a Refresh all while a page task timer
  // records the longest gap between two of its ticks.
  write_skills(home, skills, skills);
  // The page's longest task, seen as the longest gap between two turns of
  // a MessageChannel loop (WebKitGTK has no "longtask" entries; where a
  // page does, the observer's longest entry is reported beside it). Two
  // windows: the whole Refresh all (the click, the native scan, the answer)
  // and the last half second before the new count shows, when the answer is
  // parsed, indexed and rendered.
  std::printf("longest_stall_ms %s\n", page(view, helpers + R"js(
    const gaps = [];
    let last = performance.now();
    let running = true;
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      const now = performance.now();
      gaps.push([now, now - last]);
      last = now;
      if (running) channel.port2.postMessage(0);
    };
    channel.port2.postMessage(0);
    let longtask = 'unsupported';
    let observer = null;
    if ((PerformanceObserver.supportedEntryTypes || []).includes('longtask')) {
      longtask = 0;
      observer = new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) longtask = Math.max(longtask, Math.round(entry.duration));
      });
      observer.observe({type: 'longtask'});
    }
    const count = () => (document.body.innerText.match(/Found ([0-9,]+) skills/) || [])[1];
    const before = count();
    const start = performance.now();
    button('Rescan and check for updates').click();
    let shown = 0;
    for (let i = 0; i < 30000; i++) {
      await new Promise((r) => setTimeout(r, 5));
      if (!shown && count() !== before) shown = performance.now();
      const pill = button('Rescan and check for updates');
      if (shown && pill && !pill.disabled) break;
    }
    await frame();
    running = false;
    if (observer) observer.disconnect();
    const longest = (from, to) => Math.round(10 * Math.max(0, ...gaps.filter(([at, gap]) => at - gap >= from - 1 && at - gap <= to).map(([, gap]) => gap))) / 10;
    return [longest(start, performance.now()), longest(shown - 500, shown + 100), longtask, count()];)js")
                                           .c_str());

  delete commands;
  shell.reset();
  return 0;
}
