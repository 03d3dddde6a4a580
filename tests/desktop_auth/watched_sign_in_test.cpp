// A whole browser sign-in watched by another local user, with the real
// parts: the sign-in service on a free loopback port, the production opener
// starting the desktop's http handler through GIO, and the stand-ins' fake
// browser as that handler, which reads the start page and follows it, a
// small web site here sending it on to /callback with the person's ticket.
//
// The watcher is this program run again as another user (nobody) where the
// test runs as root, else as the same user reading only what every user can
// read (it then opens no file). It reads every process's argument vector in
// /proc the whole time and tries /start and /callback with everything it
// finds there, and with whatever it can read of the files named there. The
// browser is held back until the watcher has tried everything with the
// start page's name, as a browser that is slow to start would be. The
// watcher must never get a cookie or have its ticket taken, the person's
// sign-in must still complete with their own ticket, and the page must be
// 0600 in a folder 0700, gone afterwards.
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "desktop_auth/desktop_auth_state.h"
#include "desktop_auth/http_fixture.h"
#include "platform/opener.h"
#include "support/desktop_handlers.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace norvelta::desktop_auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kWatchVariable = "NORVELTA_SIGN_IN_WATCH";
constexpr const char* kWatchPortVariable = "NORVELTA_SIGN_IN_WATCH_PORT";
constexpr uid_t kNobody = 65534;

// The test's folders, made during static initialisation: GLib reads the XDG
// folders once, at its first call. Everything above the runtime folder can
// be walked through by any user, and the runtime folder itself is left 0755
// (a session manager makes it 0700), so the only thing that keeps the
// watcher out of the page is the application's own folder and file modes.
struct Folders {
  fs::path root;
  Folders() {
    if (std::getenv(kWatchVariable)) return;  // the watcher uses the test's
    root = test_support::make_temp_folder("watched-sign-in");
    test_support::isolate_desktop_handlers(root);
    fs::create_directories(root / "runtime");
    fs::create_directories(root / "watch");
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(root / "runtime", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(root / "watch", fs::perms::all);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  }
  ~Folders() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};
const Folders folders;

// ---- the watcher ---------------------------------------------------------

// Every argument of every process that /proc shows.
std::vector<std::string> all_arguments() {
  std::vector<std::string> arguments;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = test_support::read_file(entry.path() / "cmdline");
    for (std::size_t at = 0; at < cmdline.size();) {
      std::size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      if (end > at) arguments.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
  }
  return arguments;
}

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

class Watcher {
 public:
  Watcher(fs::path log, std::uint16_t port, bool reads_files)
      : log_(std::move(log)), port_(port), reads_files_(reads_files) {}

  void note(const std::string& line) {
    std::ofstream out(log_, std::ios::app);
    out << line << "\n";
  }

  // Looks at an argument (or a text read from a file) for anything of the
  // sign-in; answers whether it found something new.
  bool take(const std::string& text, bool from_file = false) {
    if (!seen_.insert(text).second) return false;
    const bool relevant = text.find("sign-in") != std::string::npos || text.find("localhost") != std::string::npos ||
                          text.find("127.0.0.1") != std::string::npos || text.find("state") != std::string::npos ||
                          text.find("secret") != std::string::npos || from_file;
    if (!relevant) return false;
    bool found = false;
    static const std::regex hex("[0-9a-fA-F]{16,}");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), hex); it != std::sregex_iterator(); ++it) {
      found |= tokens_.insert(it->str()).second;
    }
    static const std::regex target("(?:localhost|127\\.0\\.0\\.1):[0-9]+(/[^\\s\"'<>]*)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), target); it != std::sregex_iterator(); ++it) {
      std::string path = (*it)[1].str();
      for (std::size_t amp; (amp = path.find("&amp;")) != std::string::npos;) path.replace(amp, 5, "&");
      found |= targets_.insert(path).second;
    }
    // A file named there: read it, and list and read its folder, as far
    // as this user may.
    std::string path = text.starts_with("file://") ? percent_decoded(text.substr(7)) : text;
    if (!from_file && path.starts_with("/") && text.find("sign-in") != std::string::npos) {
      found = true;
      if (path.ends_with(".html")) {
        note("saw-page " + path);
        read_page(path);
      } else if (reads_files_) {
        std::ifstream in(path);
        if (in) take(std::string(std::istreambuf_iterator<char>(in), {}), true);
      }
    }
    return found;
  }

  // Tries every /start and /callback that what was found allows.
  void attack() {
    std::vector<std::string> cookies(cookies_.begin(), cookies_.end());
    for (const auto& target : targets_) {
      auto answer = get(target, "");
      note("replay " + std::to_string(answer.status));
      if (answer.status == 302) keep_cookie(answer);
    }
    for (const auto& state : tokens_) {
      std::vector<std::string> starts = {"/start?state=" + state};
      for (const auto& secret : tokens_) starts.push_back("/start?state=" + state + "&secret=" + secret);
      for (const auto& start : starts) {
        auto answer = get(start, "");
        note("start " + std::to_string(answer.status));
        if (answer.status == 302) keep_cookie(answer);
      }
    }
    std::vector<std::string> values(cookies_.begin(), cookies_.end());
    values.insert(values.end(), tokens_.begin(), tokens_.end());
    for (const auto& state : tokens_) {
      for (const auto& value : values) {
        auto answer =
            get("/callback?token=theirs&state=" + state, "cookie: norvelta_desktop_auth_state=" + value + "\r\n");
        note("callback " + std::to_string(answer.status));
      }
      note("callback " + std::to_string(get("/callback?token=theirs&state=" + state, "").status));
    }
  }

 private:
  test_support::RawAnswer get(const std::string& target, const std::string& extra) {
    return test_support::exchange(port_, test_support::request_text("GET", target, "localhost:" + std::to_string(port_),
                                                                    extra));
  }

  void keep_cookie(const test_support::RawAnswer& answer) {
    std::string cookie = answer.header("set-cookie").value_or("");
    constexpr std::string_view kName = "norvelta_desktop_auth_state=";
    if (cookie.starts_with(kName)) cookies_.insert(cookie.substr(kName.size(), cookie.find(';') - kName.size()));
  }

  // Opens the page, and lists and reads its folder, as far as this user
  // may.
  void read_page(const fs::path& path) {
    if (!reads_files_) {
      note("read-page skipped");
      return;
    }
    std::ifstream in(path);
    int error = in ? 0 : errno;
    note(in ? "read-page ok" : "read-page " + base::os_error_text(error));
    if (in) take(std::string(std::istreambuf_iterator<char>(in), {}), true);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
      note("listed-page " + entry.path().string());
      std::ifstream file(entry.path());
      if (file) take(std::string(std::istreambuf_iterator<char>(file), {}), true);
    }
    if (ec) note("list-pages " + ec.message());
  }

  fs::path log_;
  std::uint16_t port_;
  bool reads_files_;
  std::set<std::string> seen_, tokens_, targets_, cookies_;
};

// The watcher's part, run by the test below in a process of its own.
TEST(SignInWatcher, Watch) {
  const char* folder = std::getenv(kWatchVariable);
  if (!folder) GTEST_SKIP() << "runs only as the watcher of WatchedBrowserSignIn";
  const fs::path watch(folder);
  const auto port = static_cast<std::uint16_t>(std::stoi(std::getenv(kWatchPortVariable)));
  bool other_user = false;
  if (::geteuid() == 0) {
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setgid(kNobody), 0);
    ASSERT_EQ(::setuid(kNobody), 0);
    ::prctl(PR_SET_DUMPABLE, 1);
    other_user = true;
  }
  Watcher watcher(watch / "log", port, other_user);
  // Where /proc hides other users' processes (hidepid) there is nothing to
  // watch: the test that started this one says so.
  if (test_support::read_file(fs::path("/proc") / std::to_string(::getppid()) / "cmdline").empty()) {
    watcher.note("blind");
  }
  watcher.note("ready " + std::to_string(::geteuid()));
  for (auto deadline = std::chrono::steady_clock::now() + 170s;
       !fs::exists(watch / "stop") && std::chrono::steady_clock::now() < deadline;) {
    bool found = false;
    for (const auto& argument : all_arguments()) found |= watcher.take(argument);
    if (found) {
      watcher.attack();
      watcher.note("attacked");
    }
    std::this_thread::sleep_for(1ms);
  }
  watcher.note("stopped");
}

// ---- the person's sign-in ------------------------------------------------

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool has_line(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

TEST(WatchedBrowserSignIn, AnotherUserWatchingEverythingNeverFinishesIt) {
  if (std::getenv(kWatchVariable)) GTEST_SKIP() << "the watcher's own run";
  const fs::path& root = folders.root;
  const fs::path fake_browser = fs::path(NORVELTA_TESTS_DIR) / ".." / "tools" / "devstack" / "fake-browser";
  const fs::path go = root / "go";
  // The person's browser, slow to start: it waits until the test lets it
  // go, then is the fake browser. A program set to open HTML files is there
  // as well; it must never be used.
  const fs::path browser =
      test_support::write_script(root / "bin" / "held-browser",
                                 "i=0\nwhile [ ! -e '" + go.string() +
                                     "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\nexec '" +
                                     (fake_browser / "xdg-open").string() + "' \"$@\"");
  const fs::path viewer =
      test_support::write_script(root / "bin" / "viewer", "touch '" + (root / "viewer-used").string() + "'");
  test_support::write_desktop_entry(root / "data", "held-browser.desktop", browser,
                                    {"x-scheme-handler/http", "x-scheme-handler/https"});
  test_support::write_desktop_entry(root / "data", "viewer.desktop", viewer, {"text/html"});
  test_support::write_default_applications(root / "config", {{"x-scheme-handler/http", "held-browser.desktop"},
                                                             {"text/html", "viewer.desktop"}});
  ::setenv("NORVELTA_FAKE_BROWSER_LOG", (root / "browser.log").c_str(), 1);

  // The service, on a free port.
  std::mutex events_mutex;
  int tickets_signalled = 0;
  DesktopAuthState state;
  const SignInHosts hosts{"clerk.norvelta.test", "accounts.dev", "127.0.0.1", "http"};
  auto started = start_desktop_auth_runtime(state, "https://clerk.norvelta.test", hosts, [&] {
    RuntimeServices services;
    services.emit = [&](std::string_view event, std::string) {
      std::lock_guard lock(events_mutex);
      if (event == kTicketEvent) ++tickets_signalled;
    };
    services.server.port = 0;
    services.server.guard_ipv6 = false;
    return services;
  });
  ASSERT_TRUE(started) << started.error();
  const std::uint16_t port = (*state.configured_runtime())->port();

  // The web site: the person signs in at once and is sent back with their
  // own ticket.
  test_support::LoopbackHttpServer site([port](const test_support::RecordedRequest& request) {
    const std::string prefix = "/desktop-browser-auth?state=";
    if (!request.target.starts_with(prefix)) return test_support::http_reply(404, "");
    return test_support::http_reply(302, "",
                                    "Location: http://localhost:" + std::to_string(port) +
                                        "/callback?token=mine&state=" + request.target.substr(prefix.size()) + "\r\n");
  });

  // The watcher, from before the sign-in starts until after it ended.
  const fs::path watch = root / "watch";
  ::setenv(kWatchVariable, watch.c_str(), 1);
  ::setenv(kWatchPortVariable, std::to_string(port).c_str(), 1);
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  std::optional<Result<base::ProcessResult>> watcher_run;
  std::thread watcher([&] {
    watcher_run = base::run_process({"/proc/self/exe", "--gtest_filter=SignInWatcher.Watch"}, {.timeout = 180s});
  });
  struct Stop {
    fs::path watch, go;
    std::thread& thread;
    ~Stop() {
      test_support::write_file(watch / "stop", "");
      test_support::write_file(go, "");
      if (thread.joinable()) thread.join();
    }
  } stop{watch, go, watcher};
  ASSERT_TRUE(test_support::poll_until([&] { return has_line(lines_of(watch / "log"), "ready"); }, 60s));
  ::unsetenv(kWatchVariable);
  if (has_line(lines_of(watch / "log"), "blind")) GTEST_SKIP() << "/proc hides other users' processes here";

  platform::XdgOpener opener;
  auto opened = start_desktop_browser_sign_in(state, site.origin() + "/desktop-browser-auth", hosts, opener);
  ASSERT_TRUE(opened) << opened.error();

  // The watcher finds the page's name in the browser's argument vector and
  // tries everything with it while the browser is held back.
  ASSERT_TRUE(test_support::poll_until([&] { return has_line(lines_of(watch / "log"), "attacked"); }, 60s))
      << test_support::read_file(watch / "log");
  std::string page;
  for (const auto& line : lines_of(watch / "log")) {
    if (line.starts_with("saw-page ")) page = line.substr(9);
  }
  const fs::path pages = folders.root / "runtime" / "app.norvelta.desktop" / "sign-in";
  EXPECT_EQ(fs::path(page).parent_path(), pages) << test_support::read_file(watch / "log");
  struct stat st {};
  EXPECT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(pages.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The person's browser goes on and signs in.
  test_support::write_file(go, "");
  ASSERT_TRUE(test_support::poll_until(
      [&] {
        std::lock_guard lock(events_mutex);
        return tickets_signalled > 0;
      },
      60s))
      << test_support::read_file(root / "browser.log");
  EXPECT_TRUE(test_support::poll_until([&] { return has_line(lines_of(root / "browser.log"), "{\"done\""); }, 30s));
  // The watcher looks on for a moment longer, over everything the walk
  // showed in the argument vectors.
  std::this_thread::sleep_for(200ms);
  test_support::write_file(watch / "stop", "");
  watcher.join();

  auto taken = take_desktop_auth_ticket(state);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(*taken, std::optional<std::string>("mine"));
  {
    std::lock_guard lock(events_mutex);
    EXPECT_EQ(tickets_signalled, 1);
  }
  ASSERT_TRUE(watcher_run && *watcher_run) << "the watcher did not run";
  EXPECT_EQ((*watcher_run)->exit_code, 0) << (*watcher_run)->out << (*watcher_run)->err;
  const auto log = lines_of(watch / "log");
  const std::string log_text = test_support::read_file(watch / "log");
  EXPECT_TRUE(has_line(log, "stopped")) << log_text;
  EXPECT_TRUE(has_line(log, "start 403")) << log_text;
  EXPECT_FALSE(has_line(log, "start 302")) << log_text;
  EXPECT_FALSE(has_line(log, "replay 302")) << log_text;
  EXPECT_FALSE(has_line(log, "callback 200")) << log_text;
  EXPECT_FALSE(has_line(log, "read-page ok")) << log_text;
  EXPECT_FALSE(has_line(log, "listed-page")) << log_text;
  if (::geteuid() == 0) {
    EXPECT_TRUE(has_line(log, "ready " + std::to_string(kNobody))) << log_text;
    EXPECT_TRUE(has_line(log, "read-page Permission denied")) << log_text;
    EXPECT_TRUE(has_line(log, "list-pages Permission denied")) << log_text;
  }

  // The browser went from the page to /start and on; the page is gone.
  const std::string walk = test_support::read_file(root / "browser.log");
  EXPECT_NE(walk.find("\"url\":\"file://" + page + "\",\"status\":200"), std::string::npos) << walk;
  EXPECT_NE(walk.find("/start?state="), std::string::npos) << walk;
  EXPECT_NE(walk.find("/callback?token=mine"), std::string::npos) << walk;
  EXPECT_FALSE(fs::exists(page));
  EXPECT_TRUE(fs::is_empty(pages));
  EXPECT_FALSE(fs::exists(root / "viewer-used"));
}

}  // namespace
}  // namespace norvelta::desktop_auth
