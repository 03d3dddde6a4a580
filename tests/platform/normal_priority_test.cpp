// Programs the user keeps (an agent's terminal, the file manager or browser,
// an agent's application) start at the application's normal priority even
// when a blocking-pool thread, whose priority is lowered, asks for them.
#include "platform/normal_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/runtime.h"
#include "platform/app_locator.h"
#include "platform/opener.h"
#include "platform/terminal.h"
#include "support/desktop_handlers.h"
#include "support/files.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace norvelta::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The web browser case registers its http handler in these folders.
const test_support::IsolatedHandlerFolders handler_folders("priority-handlers");

// The nice value of the calling thread (Linux keeps one per thread).
int thread_nice() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, 0);
}

TEST(NormalPriorityTest, ChildrenTheUserKeepsStartAtTheNormalPriority) {
  test_support::TempDir tmp;
  const int normal = thread_nice();
  struct Case {
    const char* name;
    std::function<bool(const fs::path& program)> start;
  } cases[] = {
      {"terminal",
       [](const fs::path& program) { return XTerminal(program.native()).run_in_terminal("true").has_value(); }},
      {"opener", [](const fs::path& program) { return XdgOpener(program.native()).open("/").has_value(); }},
      {"web browser",
       [](const fs::path& program) {
         const fs::path& root = handler_folders.root;
         test_support::write_desktop_entry(root / "data", "browser.desktop", program, {"x-scheme-handler/http"});
         test_support::write_default_applications(root / "config", {{"x-scheme-handler/http", "browser.desktop"}});
         return XdgOpener().open_in_web_browser("file:///page.html").has_value();
       }},
      {"application",
       [&tmp](const fs::path& program) {
         fs::path entry = tmp.path / "kept.desktop";
         test_support::write_file(entry,
                                  "[Desktop Entry]\nType=Application\nName=Kept\nExec=" + program.native() + "\n");
         return GioDesktopApps().launch(DesktopApp{"kept.desktop", entry, program}).has_value();
       }},
  };
  for (const auto& c : cases) {
    fs::path record = tmp.path / (std::string(c.name) + ".nice");
    // The child writes the nice value it runs at (`nice` without a command).
    fs::path program = test_support::write_script(tmp.path / (std::string(c.name) + "-program"),
                                                  "nice > '" + record.native() + ".tmp' && mv '" + record.native() +
                                                      ".tmp' '" + record.native() + "'");
    int lowered = 0;
    bool started = false;
    std::thread([&] {
      base::lower_blocking_thread_priority();
      lowered = thread_nice();
      started = c.start(program);
    }).join();
    if (lowered == normal) GTEST_SKIP() << "this machine does not let a thread lower its priority";
    ASSERT_TRUE(started) << c.name;
    ASSERT_TRUE(test_support::poll_until([&] { return fs::exists(record); }, 10s)) << c.name;
    EXPECT_EQ(test_support::read_file(record), std::to_string(normal) + "\n") << c.name;
  }
}

TEST(NormalPriorityTest, JobsRunElsewhereAndPassResultsAndExceptionsBack) {
  auto caller = std::this_thread::get_id();
  EXPECT_NE(at_normal_priority([] { return std::this_thread::get_id(); }), caller);
  EXPECT_THROW(run_on_launcher_thread([] { throw std::runtime_error("boom"); }), std::runtime_error);
  // A job may itself ask for the launcher thread without waiting for itself.
  EXPECT_EQ(at_normal_priority([] { return at_normal_priority([] { return 7; }); }), 7);
}

}  // namespace
}  // namespace norvelta::platform
