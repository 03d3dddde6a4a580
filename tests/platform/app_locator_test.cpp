// Recognising an agent's desktop application among the desktop entries and
// opening it: the matching rules on plain records, then the real GIO path
// over desktop entries in a private XDG data folder.
#include "platform/app_locator.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"

namespace norvelta::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::write_file;
using test_support::write_script;

// `extra` is appended straight after the Exec line, so it must hold whole `Key=value` lines, each
// with its own newline. The id serves as both file name and Name.
void write_entry(const fs::path& folder, const std::string& id, const std::string& exec,
                 const std::string& extra = "") {
  write_file(folder / id, "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + exec + "\n" + extra);
}

// GIO reads the XDG data folders once per process, so the private folders
// and every entry the GIO tests use are set up before main runs.
struct GioFixture {
  fs::path root;
  GioFixture() {
    root = test_support::make_temp_folder("norvelta-apps");
    fs::path apps = root / "data" / "applications";
    fs::create_directories(root / "system");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", ((root / "system").native() + ":" + (root / "system2").native()).c_str(), 1);
    // One application with an entry in each data folder (a package, a
    // Flatpak, a launcher of the user's), ids ordered against precedence.
    write_script(root / "zed" / "zed", "exit 0");
    // Each entry gets a script of its own, because entries that start one program count as one
    // application and the four would otherwise collapse into one result. Sorting by id alone would
    // give a0, aa, mm, zz; folder precedence has to give zz, aa, mm, a0. Within `system`, mm is
    // written before aa, so creation order does not match the expected order either.
    for (auto [folder, id] : {std::pair{"data", "zz-zed.desktop"},
                              {"system", "mm-zed.desktop"},
                              {"system", "aa-zed.desktop"},
                              {"system2", "a0-zed.desktop"}}) {
      write_script(root / "zed" / id, "exit 0");
      write_entry(root / folder / "applications", id, (root / "zed" / id).native(), "StartupWMClass=Zed\n");
    }
    write_script(root / "opt" / "cursor" / "cursor", "exit 0");
    // The `%F` field code is an argument placeholder, so the program found for this entry has to
    // be the bare path without it.
    write_entry(apps, "cursor.desktop", (root / "opt/cursor/cursor").native() + " %F", "StartupWMClass=Cursor\n");
    // The editor's separate URL handler starts the same program.
    write_entry(apps, "cursor-url-handler.desktop", (root / "opt/cursor/cursor").native() + " --open-url %U",
                "NoDisplay=true\nStartupWMClass=Cursor\n");
    // Two programs share a file name in different folders, so telling them apart takes the full
    // path.
    write_script(root / "a" / "WorkBuddy", "exit 0");
    write_script(root / "b" / "WorkBuddy", "exit 0");
    write_entry(apps, "workbuddy-a.desktop", (root / "a/WorkBuddy").native(), "StartupWMClass=WorkBuddy\n");
    write_entry(apps, "workbuddy-b.desktop", (root / "b/WorkBuddy").native(), "StartupWMClass=WorkBuddy\n");
    // The script creates an empty `launched` file, which is how a test in this process sees that
    // the program really ran. The single quotes keep a path with spaces in one piece for the
    // shell.
    write_script(root / "bin" / "marker", ": > '" + (root / "launched").native() + "'");
    write_entry(apps, "marker.desktop", (root / "bin/marker").native());
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor at program
  // exit.
  ~GioFixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};
GioFixture& gio_fixture() {
  static GioFixture fixture;
  return fixture;
}
// The comma expression runs the fixture's constructor for its side effects and then yields true;
// the value itself is not needed.
[[maybe_unused]] const bool gio_fixture_ready = (gio_fixture(), true);

// The three lists are desktop ids, window classes and program names, in that order.
DesktopAppIdentity cursor_identity() { return {{"cursor.desktop"}, {"Cursor"}, {"cursor"}}; }

TEST(MatchDesktopAppsTest, MatchesByIdWindowClassOrProgramName) {
  fs::path root = gio_fixture().root;
  std::string program = (root / "opt/cursor/cursor").native();
  struct Case {
    DesktopEntry entry;
    bool found;
  };
  // One matching criterion is enough, but the program must also be an absolute path that exists:
  // the last three rows carry the right id and still fail. The "cursor" row shows that window
  // classes are compared with case, since the identity lists "Cursor".
  std::vector<Case> cases = {
      {{"cursor.desktop", "/x/cursor.desktop", program, ""}, true},
      {{"other.desktop", "/x/other.desktop", program, "Cursor"}, true},
      {{"other.desktop", "/x/other.desktop", program, ""}, true},  // program named cursor
      {{"other.desktop", "/x/other.desktop", (root / "a/WorkBuddy").native(), "cursor"}, false},
      {{"cursor.desktop", "/x/cursor.desktop", (root / "missing/cursor").native(), ""}, false},
      {{"cursor.desktop", "/x/cursor.desktop", "opt/cursor/cursor", ""}, false},  // relative
      {{"cursor.desktop", "/x/cursor.desktop", "", ""}, false},
  };
  for (const auto& c : cases) {
    auto apps = match_desktop_apps({c.entry}, cursor_identity(), std::nullopt);
    EXPECT_EQ(apps.size(), c.found ? 1u : 0u) << c.entry.id << " " << c.entry.executable << " " << c.entry.wm_class;
    // A failed EXPECT does not end the test, so the emptiness check prevents indexing an empty
    // result.
    if (c.found && !apps.empty()) {
      EXPECT_EQ(apps[0].program, fs::path(program));
    }
  }
}

TEST(MatchDesktopAppsTest, BareProgramNamesAreLookedUpOnPath) {
  fs::path root = gio_fixture().root;
  DesktopEntry entry{"cursor.desktop", "/x/cursor.desktop", "cursor", ""};
  // The third argument is the search path. `opt/cursor` holds a file named `cursor`, folder `a`
  // holds only `WorkBuddy`, and with no search path a bare name cannot be resolved.
  EXPECT_EQ(match_desktop_apps({entry}, cursor_identity(), (root / "opt/cursor").native()).size(), 1u);
  EXPECT_TRUE(match_desktop_apps({entry}, cursor_identity(), (root / "a").native()).empty());
  EXPECT_TRUE(match_desktop_apps({entry}, cursor_identity(), std::nullopt).empty());
}

TEST(MatchDesktopAppsTest, EntriesOfOneProgramAreOneApplication) {
  fs::path root = gio_fixture().root;
  std::string one = (root / "a/WorkBuddy").native();
  std::string two = (root / "b/WorkBuddy").native();
  // Only the window class is given, so both records match and the program alone decides whether
  // they merge.
  DesktopAppIdentity identity{{}, {"WorkBuddy"}, {}};
  auto same = match_desktop_apps({{"w1.desktop", "/x/w1.desktop", one, "WorkBuddy"},
                                  {"w2.desktop", "/x/w2.desktop", one, "WorkBuddy"}},
                                 identity, std::nullopt);
  ASSERT_EQ(same.size(), 1u);
  // The first record given stands for the merged application.
  EXPECT_EQ(same[0].id, "w1.desktop");
  auto different = match_desktop_apps({{"w1.desktop", "/x/w1.desktop", one, "WorkBuddy"},
                                       {"w2.desktop", "/x/w2.desktop", two, "WorkBuddy"}},
                                      identity, std::nullopt);
  EXPECT_EQ(different.size(), 2u);
}

TEST(GioDesktopAppsTest, FindsInstalledEntries) {
  fs::path root = gio_fixture().root;
  base::MapEnvironment env;
  env.set("PATH", "/usr/bin:/bin");
  base::ScopedEnvironment scoped(env);
  GioDesktopApps apps;
  auto cursor = apps.find(cursor_identity());
  // Both `cursor.desktop` and the URL handler carry the class "Cursor", yet they start one program
  // and so give one result.
  ASSERT_EQ(cursor.size(), 1u);
  EXPECT_EQ(cursor[0].program, root / "opt/cursor/cursor");
  EXPECT_EQ(cursor[0].filename.filename(), cursor[0].id);
  EXPECT_EQ(apps.find({{}, {"WorkBuddy"}, {}}).size(), 2u);
  // Ordered as the desktop ranks them: $XDG_DATA_HOME, then each
  // $XDG_DATA_DIRS folder in turn, by id within a folder.
  std::vector<std::string> ids;
  for (const auto& app : apps.find({{}, {"Zed"}, {}})) ids.push_back(app.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"zz-zed.desktop", "aa-zed.desktop", "mm-zed.desktop", "a0-zed.desktop"}));
  EXPECT_TRUE(apps.find({{"com.openai.codex.desktop"}, {"Codex"}, {}}).empty());
}

TEST(GioDesktopAppsTest, LaunchStartsTheEntrysProgram) {
  fs::path root = gio_fixture().root;
  GioDesktopApps apps;
  auto marker = apps.find({{"marker.desktop"}, {}, {}});
  ASSERT_EQ(marker.size(), 1u);
  ASSERT_TRUE(apps.launch(marker[0]));
  bool launched = false;
  // A successful launch does not mean the script has already run, so the file is polled for up to
  // 250 × 20 ms, about 5 seconds, stopping as soon as it appears.
  for (int i = 0; i < 250 && !launched; ++i) {
    launched = fs::exists(root / "launched");
    if (!launched) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(launched);

  // The program exists but the desktop file was never written, so it is the missing entry that
  // makes the launch fail.
  auto gone = apps.launch(DesktopApp{"gone.desktop", root / "gone.desktop", root / "bin/marker"});
  EXPECT_FALSE(gone);
}

TEST(RecordingDesktopAppsTest, MatchesAndRecords) {
  RecordingDesktopApps apps;
  apps.install({"cursor.desktop", "/apps/cursor.desktop", "/opt/cursor/cursor", "Cursor"});
  auto found = apps.find(cursor_identity());
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(apps.launch(found[0]));
  apps.fail_launch_with("no");
  EXPECT_FALSE(apps.launch(found[0]));
  // Only the successful launch is recorded; the one that failed with "no" leaves the list at one
  // application. Launching does not count as a search either, so the single `find` gives 1.
  EXPECT_EQ(apps.launched(), found);
  EXPECT_EQ(apps.searches(), 1);
}

}  // namespace
}  // namespace norvelta::platform
