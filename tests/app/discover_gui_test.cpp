// The discover view's category strip in the real window, narrow enough that
// the strip scrolls sideways. The window paints without a GPU, and WebKit
// then draws the strip's scrollbar over its lower edge: a click there must
// still choose the category under the pointer. The clicks are real pointer
// events delivered through GTK to the web view, so the web process's own hit
// testing (scrollbar included) decides where they land. Every test leaves a
// screenshot.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "app/run.h"
#include "support/harness_window.h"
#include "support/page_driver.h"

namespace norvelta::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::spin_until;

class DiscoverWindow : public test_support::HarnessWindowSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(require_harness());
    use_private_folders("discover-gui");
    ShellOptions options;
    options.application_id = "app.norvelta.desktop.discover-test";
    // The narrowest window the application allows: the thirteen categories
    // no longer fit beside each other.
    ASSERT_NO_FATAL_FAILURE(open_harness_window(std::move(options), {.width = 760, .height = 600}));
  }

  static void screenshot(const std::string& name) { screenshot_in("discover_gui", name); }

  // Sends one pointer event of `type` at (x, y) of the web view through GTK,
  // as the display server would.
  static void pointer_event(GdkEventType type, double x, double y) {
    GtkWidget* widget = GTK_WIDGET(view());
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDisplay* display = gdk_window_get_display(window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int origin_x = 0;
    int origin_y = 0;
    gdk_window_get_origin(window, &origin_x, &origin_y);
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.window = GDK_WINDOW(g_object_ref(window));
      event->motion.time = GDK_CURRENT_TIME;
      event->motion.x = x;
      event->motion.y = y;
      event->motion.x_root = origin_x + x;
      event->motion.y_root = origin_y + y;
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(window));
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      event->button.x_root = origin_x + x;
      event->button.y_root = origin_y + y;
      event->button.button = 1;
      event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    }
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }

  // Moves the pointer onto (x, y), lets the page show what hovering shows
  // (an overlay scrollbar appears then), and clicks there.
  static void click_at(double x, double y) {
    for (int step = 4; step >= 0; --step) {
      pointer_event(GDK_MOTION_NOTIFY, x, y + step);
      spin_until([] { return false; }, 60ms);
    }
    spin_until([] { return false; }, 400ms);
    pointer_event(GDK_BUTTON_PRESS, x, y);
    spin_until([] { return false; }, 80ms);
    pointer_event(GDK_BUTTON_RELEASE, x, y);
    spin_until([] { return false; }, 300ms);
  }
};

TEST_F(DiscoverWindow, AClickOnTheLowerEdgeOfACategoryChoosesIt) {
  auto driver = page();
  ASSERT_TRUE(driver.wait_for("document.querySelectorAll('[role=tab]').length === 13"))
      << driver.run("return document.body.innerText;").dump();
  // The strip really scrolls: that is when its scrollbar exists at all.
  ASSERT_EQ(driver.run("const s = document.querySelector('[role=tablist]'); return s.scrollWidth > s.clientWidth;"),
            true);

  // Every category the strip shows without scrolling, in both languages:
  // a click 2 pixels above the bottom edge of its label chooses it.
  for (const char* language : {"en-US", "zh-CN"}) {
    if (std::string(language) == "zh-CN") {
      driver.act("press(find('Switch to Chinese')); return true;");
      ASSERT_TRUE(driver.wait_for("document.documentElement.lang === 'zh-CN'"));
    }
    json tabs = driver.run(R"js(
      const strip = document.querySelector('[role=tablist]');
      const box = strip.getBoundingClientRect();
      return all('[role=tab]').map((tab, index) => {
        const r = tab.getBoundingClientRect();
        return {index, x: r.left + r.width / 2, y: r.bottom - 2, visible: r.left >= box.left && r.right <= box.right};
      }).filter((tab) => tab.visible && tab.index > 0);)js");
    ASSERT_TRUE(tabs.is_array() && tabs.size() >= 3) << tabs.dump();
    for (const auto& tab : tabs) {
      int index = tab.at("index").get<int>();
      click_at(tab.at("x").get<double>(), tab.at("y").get<double>());
      std::string chosen = "all('[role=tab]')[" + std::to_string(index) + "].getAttribute('aria-selected') === 'true'";
      EXPECT_TRUE(driver.wait_for(chosen, 3s)) << language << ": the click at the lower edge of category " << index
                                               << " (" << tab.dump() << ") did not choose it";
    }
    screenshot(std::string("categories-") + language);
  }
}

}  // namespace
}  // namespace norvelta::app
