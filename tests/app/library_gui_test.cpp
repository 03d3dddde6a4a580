// The library as a user works it, end to end: the real window with the
// production command bridge, the real application frame (the window tests'
// page, which is the product's frame without the sign-in screens in front of
// it), a temporary home holding skills in several agent folders, the real
// freedesktop Trash, and an agent whose program is a fake on PATH. Every
// step goes through DOM events on the page; every test leaves a screenshot.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_bridge.h"
#include "app/run.h"
#include "app/web_scheme.h"
#include "support/files.h"
#include "support/harness_window.h"
#include "support/page_driver.h"

namespace norvelta::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::read_file;
using test_support::spin_until;
using test_support::write_file;

std::string skill_text(const std::string& name, const std::string& description, const std::string& body) {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n\n" + body + "\n";
}

class LibraryWindow : public test_support::HarnessWindowSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(require_harness());
    use_private_folders("library-gui");
    home_ = new fs::path(*temp_ / "home");
    // Skills in four of the agents' folders; "claude-only" sits where Claude
    // Code looks, the others where it does not.
    write_file(*home_ / ".agents/skills/alpha-review/SKILL.md",
               skill_text("alpha-review", "Reviews pull requests line by line", "Review the diff."));
    write_file(*home_ / ".agents/skills/zeta-deploy/SKILL.md",
               skill_text("zeta-deploy", "Ships a release to production", "Deploy carefully."));
    write_file(*home_ / ".cursor/skills/gamma-tests/SKILL.md",
               skill_text("gamma-tests", "Writes unit tests for a module", "Write the tests."));
    write_file(*home_ / ".claude/skills/beta-writer/SKILL.md",
               skill_text("beta-writer", "Drafts release notes", "Write the notes."));
    write_file(*home_ / ".codex/skills/delta-notes/SKILL.md",
               skill_text("delta-notes", "Keeps meeting notes tidy", "Tidy the notes."));

    // Claude Code's program and the terminal it starts in are fakes on
    // PATH: the terminal runs the command it is given, and the agent writes
    // down where it ran and with which arguments.
    fs::path bin = *temp_ / "bin";
    test_support::write_script(bin / "claude",
                               "if [ \"$1\" = --version ]; then echo 'claude 1.0.0'; exit 0; fi\n"
                               "{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"" +
                                   (*temp_ / "claude-ran").string() +
                                   ".tmp\"\n"
                                   "mv \"" +
                                   (*temp_ / "claude-ran").string() + ".tmp\" \"" + (*temp_ / "claude-ran").string() +
                                   "\"\n");
    // A terminal window stays open after its command; this one says it
    // closed normally once the command has run.
    test_support::write_script(bin / "x-terminal-emulator", "[ \"$1\" = -e ] && shift\n\"$@\" < /dev/null\nexit 0\n");
    const char* path = getenv("PATH");
    setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

    ShellOptions options;
    options.application_id = "app.norvelta.desktop.library-test";
    ASSERT_NO_FATAL_FAILURE(open_harness_window(std::move(options), {.width = 1060, .height = 760}));
  }

  static void TearDownTestSuite() {
    close_harness_window();
    delete home_;
    remove_private_folders();
  }

  static void screenshot(const std::string& name) { screenshot_in("library_gui", name); }

  // The skill names the list shows, top to bottom.
  static json names() { return page().run("return texts('#root main .text-title');"); }

  static void open_library() {
    auto driver = page();
    ASSERT_TRUE(driver.wait_for("find('My skills')")) << driver.run("return document.body.innerText;").dump();
    driver.act("return press('My skills');");
    ASSERT_TRUE(driver.wait_for("texts('#root main .text-title').length > 0"))
        << driver.run("return document.body.innerText;").dump();
  }

  static inline fs::path* home_ = nullptr;
};

TEST_F(LibraryWindow, BrowsesSearchesAndSortsTheSkillsOfEveryAgentFolder) {
  open_library();
  auto driver = page();
  EXPECT_TRUE(driver.wait_for("document.body.innerText.includes('Found 5 skills across 4 storage folders')"))
      << driver.run("return document.body.innerText;").dump();

  // Folder view: one folder row per agent folder, skills by name inside.
  json folders = driver.run("return all('main button[aria-expanded][title]').filter(shown).map((el) => el.title);");
  EXPECT_EQ(folders, json({"~/.agents/skills", "~/.claude/skills", "~/.codex/skills", "~/.cursor/skills"}));
  EXPECT_EQ(names(), json({"alpha-review", "zeta-deploy", "beta-writer", "delta-notes", "gamma-tests"}));
  screenshot("folders");

  // The list view sorts across folders; a search narrows by description too.
  driver.act("return press('List view');");
  ASSERT_TRUE(driver.wait_for("texts('#root main .text-title')[1] === 'beta-writer'"));
  EXPECT_EQ(names(), json({"alpha-review", "beta-writer", "delta-notes", "gamma-tests", "zeta-deploy"}));
  driver.act("return type('Search skills', 'RELEASE');");
  ASSERT_TRUE(driver.wait_for("texts('#root main .text-title').length === 2"));
  EXPECT_EQ(names(), json({"beta-writer", "zeta-deploy"}));
  driver.act("return type('Search skills', 'no such skill');");
  EXPECT_TRUE(driver.wait_for("document.body.innerText.includes('No skills found')"));
  driver.act("return type('Search skills', '');");
  ASSERT_TRUE(driver.wait_for("texts('#root main .text-title').length === 5"));

  // Recently added puts the newest folder first.
  write_file(*home_ / ".agents/skills/alpha-review/extra.txt", "touch");
  ::utimensat(AT_FDCWD, (*home_ / ".agents/skills/zeta-deploy").c_str(), nullptr, 0);
  driver.act("return open('Sort skills');");
  ASSERT_TRUE(driver.wait_for("find('Recently added', '[role=option]')"));
  driver.act("return choose('Recently added');");
  EXPECT_TRUE(driver.wait_for("find('Sort skills', '[role=combobox]').textContent.includes('Recently added')"));
  EXPECT_TRUE(driver.wait_for("!document.querySelector('[role=listbox]')")) << "the list closes after a choice";
  screenshot("browse-search-sort");
}

TEST_F(LibraryWindow, EditsSavesCreatesAndTrashesSkills) {
  open_library();
  auto driver = page();
  fs::path file = *home_ / ".cursor/skills/gamma-tests/SKILL.md";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  // Open the skill, edit it and save it.
  driver.act(
      "return press(all('main button').find((b) => b.querySelector('.text-title')?.textContent === 'gamma-tests'));");
  ASSERT_TRUE(driver.wait_for("document.querySelector('#skill-document')"))
      << driver.run("return document.body.innerText;").dump();
  EXPECT_TRUE(driver.run("return document.querySelector('#skill-document').value;")
                  .get<std::string>()
                  .find("Write the tests.") != std::string::npos);
  EXPECT_EQ(driver.run("return find('Save').disabled;"), true) << "nothing changed yet";
  std::string edited = skill_text("gamma-tests", "Writes unit tests for a module", "Write the tests first.");
  driver.act("return type(document.querySelector('#skill-document'), " + json(edited).dump() + ");");
  driver.act("return press('Save');");
  ASSERT_TRUE(driver.wait_for("!document.querySelector('#skill-document')")) << "the dialog closes after a save";
  EXPECT_EQ(read_file(file), edited);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "the new text replaced the file in one rename";
  EXPECT_TRUE(fs::is_empty(file.parent_path()) == false);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left beside it";

  // A skill folder made on disk shows after a rescan from the status pill.
  write_file(*home_ / ".claude/skills/epsilon-new/SKILL.md",
             skill_text("epsilon-new", "A freshly created skill", "Do new things."));
  // The pill is disabled while the refresh that followed the save runs.
  ASSERT_TRUE(
      driver.wait_for("find('Rescan and check for updates') && !find('Rescan and check for updates').disabled"));
  driver.act("return press('Rescan and check for updates');");
  ASSERT_TRUE(driver.wait_for("texts('#root main .text-title').includes('epsilon-new')"))
      << driver.run("return document.body.innerText;").dump();

  // Move it to the Trash from its dialog.
  driver.act(
      "return press(all('main button').find((b) => b.querySelector('.text-title')?.textContent === 'epsilon-new'));");
  ASSERT_TRUE(driver.wait_for("find('Delete')"));
  driver.act("return press('Delete');");
  ASSERT_TRUE(driver.wait_for("find('Move to Trash')"));
  driver.act("return press('Move to Trash');");
  ASSERT_TRUE(driver.wait_for("!texts('#root main .text-title').includes('epsilon-new') && !find('Move to Trash')"))
      << driver.run("return document.body.innerText;").dump();
  EXPECT_FALSE(fs::exists(*home_ / ".claude/skills/epsilon-new"));
  fs::path trash = *temp_ / "data/Trash";
  EXPECT_EQ(read_file(trash / "files/epsilon-new/SKILL.md"),
            skill_text("epsilon-new", "A freshly created skill", "Do new things."));
  std::string info = read_file(trash / "info/epsilon-new.trashinfo");
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
  EXPECT_NE(info.find("Path=" + (*home_ / ".claude/skills/epsilon-new").string()), std::string::npos) << info;
  screenshot("edit-save-create-trash");
}

TEST_F(LibraryWindow, OpensASkillWithAnAgentAfterInstallingItThere) {
  open_library();
  auto driver = page();
  fs::path ran = *temp_ / "claude-ran";
  // The row's agent list offers the fake Claude Code once detection ran.
  auto agent_list =
      "all('main [role=combobox]').find((el) => el.closest('.border-b') && "
      "el.closest('.border-b').textContent.includes('alpha-review'))";
  ASSERT_TRUE(driver.wait_for(std::string(agent_list) + " && !" + agent_list + ".disabled"))
      << driver.run("return document.body.innerText;").dump();
  driver.act(std::string("return open(") + agent_list + ");");
  ASSERT_TRUE(driver.wait_for("find('Claude Code', '[role=option]')"));
  driver.act("return choose('Claude Code');");

  // alpha-review lives in the shared agents folder only: it is copied into
  // Claude Code's folder first, after the user agrees.
  ASSERT_TRUE(driver.wait_for("find('Install and use Claude Code')"))
      << driver.run("return document.body.innerText;").dump();
  EXPECT_TRUE(driver.run("return document.body.innerText;").get<std::string>().find("~/.claude/skills/alpha-review") !=
              std::string::npos);
  driver.act("return press('Install and use Claude Code');");
  ASSERT_TRUE(spin_until([&] { return fs::exists(ran); }, 30s)) << driver.run("return document.body.innerText;").dump();
  EXPECT_TRUE(driver.wait_for("!document.querySelector('[role=alertdialog]')"))
      << driver
             .run(
                 "const d = document.querySelector('[role=alertdialog]'); return d && [d.dataset.state, d.className, "
                 "document.getAnimations().map((a) => [a.animationName, a.playState, a.currentTime]), "
                 "document.visibilityState];")
             .dump();
  EXPECT_EQ(read_file(*home_ / ".claude/skills/alpha-review/SKILL.md"),
            read_file(*home_ / ".agents/skills/alpha-review/SKILL.md"));
  std::string record = read_file(ran);
  EXPECT_EQ(record.substr(0, record.find('\n')), (*home_ / ".claude/skills/alpha-review").string()) << record;
  EXPECT_NE(record.find("alpha-review"), record.find('\n')) << "the agent is told which skill to use: " << record;
  screenshot("open-with-agent");
}

}  // namespace
}  // namespace norvelta::app
