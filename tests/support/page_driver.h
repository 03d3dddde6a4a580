#pragma once
// Working a page in the real window as a user does: finding controls by the
// text or label a user sees, pressing them, choosing from lists and typing,
// all through DOM events the page's own handlers receive. Also the window
// screenshot every end-to-end test leaves in its output folder.
#include <cairo.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/gui.h"
#include "support/main_loop.h"

namespace norvelta::test_support {

// Helpers every driven script starts with. Controls are found by their
// accessible label or, without one, their visible text; only controls on
// screen count. press() is a mouse click; open() and choose() are the
// pointer press that opens a list box and the key press that picks an entry; type() replaces a field's text one
// character at a time, as typing does, with an input event per character.
inline constexpr const char* kPageDriver = R"js(
  const all = (selector) => [...document.querySelectorAll(selector)];
  const shown = (el) => el.getClientRects().length > 0;
  const nameOf = (el) => (el.getAttribute('aria-label') || (el.labels && el.labels[0] && el.labels[0].textContent) ||
                          el.getAttribute('placeholder') || el.textContent || '').trim();
  const controls = 'button,[role=tab],[role=option],[role=combobox],[role=checkbox],a,input,textarea,select';
  const find = (text, selector = controls) => all(selector).find((el) => shown(el) && nameOf(el) === text) || null;
  const need = (el, what) => { if (!el) throw new Error('not on screen: ' + what); return el; };
  const control = (text, selector) => need(typeof text === 'string' ? find(text, selector) : text, text);
  const pointer = (el, type) => el.dispatchEvent(new PointerEvent(type, {
    bubbles: true, cancelable: true, composed: true, button: 0, buttons: type === 'pointerdown' ? 1 : 0,
    pointerType: 'mouse', pointerId: 1, isPrimary: true }));
  const mouse = (el, type) => el.dispatchEvent(new MouseEvent(type, {
    bubbles: true, cancelable: true, composed: true, button: 0, view: window }));
  const press = (text, selector) => {
    const el = control(text, selector);
    if (el.disabled) throw new Error('disabled: ' + text);
    pointer(el, 'pointerdown'); mouse(el, 'mousedown'); el.focus();
    pointer(el, 'pointerup'); mouse(el, 'mouseup'); mouse(el, 'click');
    return true;
  };
  const open = (text) => { const el = control(text, '[role=combobox]'); pointer(el, 'pointerdown'); return true; };
  const choose = (text) => {
    const el = control(text, '[role=option]');
    pointer(el, 'pointermove'); el.focus();
    el.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
    return true;
  };
  const type = (target, text) => {
    const el = control(target, 'input,textarea');
    el.focus();
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    const set = Object.getOwnPropertyDescriptor(proto, 'value').set;
    set.call(el, '');
    el.dispatchEvent(new Event('input', {bubbles: true}));
    for (const ch of text) {
      el.dispatchEvent(new KeyboardEvent('keydown', {key: ch, bubbles: true}));
      set.call(el, el.value + ch);
      el.dispatchEvent(new InputEvent('input', {bubbles: true, data: ch, inputType: 'insertText'}));
      el.dispatchEvent(new KeyboardEvent('keyup', {key: ch, bubbles: true}));
    }
    return true;
  };
  const key = (name) => {
    const el = document.activeElement || document.body;
    el.dispatchEvent(new KeyboardEvent('keydown', {key: name, bubbles: true, cancelable: true}));
    el.dispatchEvent(new KeyboardEvent('keyup', {key: name, bubbles: true}));
    return true;
  };
  const texts = (selector) => all(selector).filter(shown).map((el) => el.textContent.trim());
)js";

class PageDriver {
 public:
  explicit PageDriver(WebKitWebView* view) : view_(view) {}

  // Runs `body` (an async function body that may use the helpers above) in
  // the page and answers its result as JSON; a thrown error answers a JSON
  // object {"error": message}.
  nlohmann::json run(const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::string script = std::string(kPageDriver) + "try { return await (async () => {" + body +
                         "})(); } catch (e) { return {error: String(e && e.message || e)}; }";
    auto answer = call_page_json(view_, script, nullptr, limit);
    if (answer.error) return nlohmann::json{{"error", "page: " + *answer.error}};
    auto value = nlohmann::json::parse(answer.value, nullptr, false);
    return value.is_discarded() ? nlohmann::json(nullptr) : value;
  }

  // Runs `body` and expects it to answer true; otherwise the test fails
  // with what it answered.
  void act(const std::string& body) const {
    auto answer = run(body);
    EXPECT_EQ(answer, true) << body << "\n→ " << answer.dump();
  }

  // Waits until `condition` (an expression using the helpers) holds.
  bool wait_for(const std::string& condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return spin_until([&] { return run("return !!(" + condition + ");") == true; }, limit);
  }

 private:
  WebKitWebView* view_;
};

// The folder an end-to-end test leaves its screenshots in:
// test-output/<suite> under the folder the test runs in.
inline std::filesystem::path test_output_folder(const std::string& suite) {
  auto folder = std::filesystem::current_path() / "test-output" / suite;
  std::filesystem::create_directories(folder);
  return folder;
}

// Saves what the window shows as a PNG file; false when WebKit gave no image.
inline bool save_screenshot(WebKitWebView* view, const std::filesystem::path& file) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  };
  auto shot = std::make_shared<Shot>();
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Shot>> owner(static_cast<std::shared_ptr<Shot>*>(data));
        (*owner)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        (*owner)->done = true;
      },
      new std::shared_ptr<Shot>(shot));
  if (!spin_until([&] { return shot->done; }, std::chrono::seconds(20)) || !shot->surface) return false;
  bool written = cairo_surface_write_to_png(shot->surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(shot->surface);
  return written;
}

}  // namespace norvelta::test_support
