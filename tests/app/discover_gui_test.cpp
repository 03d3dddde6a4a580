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
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_bridge.h"
#include "app/run.h"
#include "base/runtime.h"
#include "support/page_driver.h"
#include "support/shell_window.h"

namespace norvelta::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::PageDriver;
using test_support::spin_until;

const fs::path kHarness = fs::path(NORVELTA_TESTS_DIR) / ".." / "web" / "dist-harness";

class DiscoverWindow : public test_support::ShellWindowSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(kHarness / "harness/index.html")) << "build the interface first (npm run build in web/)";
    use_private_folders("discover-gui");
    runtime_ = new base::Runtime(2, 2);
    ShellOptions options;
    options.single_instance = false;
    options.application_id = "app.norvelta.desktop.discover-test";
    options.hooks.on_web_view_created.push_back(
        [](const ShellContext& context) { commands_ = new auto(CommandBridge::attach(context, *runtime_)); });
    open_shell(std::move(options));
    ASSERT_TRUE(spin_until([] { return setup_finished_; }));
    ASSERT_FALSE(setup_failure_) << *setup_failure_;
    // The narrowest window the application allows: the thirteen categories
    // no longer fit beside each other.
    gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view()))), 760, 600);
    ASSERT_TRUE(shell_->protocol_root().set(fs::canonical(kHarness)));
    webkit_web_view_load_uri(view(), "norvelta-web://localhost/harness/index.html");
    ASSERT_TRUE(
        spin_until([] { return !webkit_web_view_is_loading(view()) && uri().ends_with("/harness/index.html"); }));
  }

  static void TearDownTestSuite() {
    close_shell();
    delete commands_;
    delete runtime_;
    remove_private_folders();
  }

  static PageDriver page() { return PageDriver(view()); }

  static void screenshot(const std::string& name) {
    auto file = test_support::test_output_folder("discover_gui") / (name + ".png");
    EXPECT_TRUE(test_support::save_screenshot(view(), file)) << file;
  }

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

  static inline base::Runtime* runtime_ = nullptr;
  static inline std::shared_ptr<CommandBridge>* commands_ = nullptr;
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
