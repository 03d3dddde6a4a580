// The bodies of plan_skill_open_with_agent and open_skill_with_agent over
// real skill folders, an index with an injected scan, and recording fakes
// for the programs, applications, terminal and clipboard.
#include "agents/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "base/env.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/recording_platform.h"
#include "support/registered_index.h"
#include "support/temp_dir.h"

namespace norvelta::agents {
namespace {

namespace fs = std::filesystem;
using skills::LocalSkillInstallAction;

using test_support::TempHome;

using test_support::write_file;

using test_support::read_file;

// Runs planning and opening against real folders in a temporary home: a test writes a skill,
// registers its SKILL.md with the index, then checks the plan and what an open did. The fixture
// hands its own index, lock and recording fakes to the calls, so effects are read back afterwards
// as files on disk, recorded commands and texts, and the state of the cached scan. An unfilled
// cache looks the same as a dropped one, so a drop proves something only after a scan. The
// notes.md text is what tells two otherwise equal skill folders apart.
fs::path make_skill(const fs::path& folder, const std::string& extra = "notes") {
  write_file(folder / "SKILL.md", "---\nname: PDF tools\ndescription: Reads PDF files.\n---\n\nUse it.\n");
  write_file(folder / "notes.md", extra);
  return folder / "SKILL.md";
}

class OpenWithAgentTest : public ::testing::Test {
 protected:
  OpenWithAgentTest() : scoped(env) {
    // Every program the tests may look for is "installed" unless a test
    // says otherwise; detection itself is tested elsewhere.
    programs.install("codex", "/usr/bin/codex");
    // Each program gets its own path, so the path in a recorded command shows which agent was
    // started.
    programs.install("cursor", "/usr/bin/cursor");
    programs.install("claude", "/opt/claude/claude");
    apps.install({"workbuddy.desktop", "/apps/workbuddy.desktop", "/opt/WorkBuddy/workbuddy", "WorkBuddy"});
  }

  // Fills the snapshot, so that a later drop can be seen.
  void scan() { index.scan(home.path, false); }
  // This is also true when nothing was ever scanned, so a test that expects a drop calls scan()
  // first.
  bool snapshot_dropped() const { return !index.cached_scan().has_value(); }

  // The last two flags are install, then overwrite. They stand side by side as plain bools, so
  // swapping them compiles without complaint.
  Status open(AgentId agent, const std::string& path, bool install, bool overwrite) {
    return open_skill_with_agent_blocking(home.path, path, index, lock, install, overwrite, agent, system());
  }
  AgentSystem system() { return AgentSystem{programs, apps, terminal, clipboard}; }

  fs::path agents_root() const { return home.path / ".agents" / "skills"; }
  fs::path claude_root() const { return home.path / ".claude" / "skills"; }

  TempHome home;
  base::MapEnvironment env;
  // Declared after env because it is constructed from it; members are destroyed in reverse order,
  // so env outlives it.
  base::ScopedEnvironment scoped;
  test_support::RegisteredIndex registered;
  // Bound to a member of registered, which therefore has to be declared first. Scans of this index
  // are the ones that registered.scans() counts.
  skills::SkillIndexState& index = registered.state;
  std::shared_ptr<skills::InstallerLock> lock = std::make_shared<skills::InstallerLock>();
  platform::RecordingProgramFinder programs;
  platform::RecordingDesktopApps apps;
  platform::RecordingTerminal terminal;
  platform::RecordingClipboard clipboard;
};

TEST_F(OpenWithAgentTest, ClaudeCodeNeedsACopyInItsOwnFolder) {
  auto path = registered.add(make_skill(agents_root() / "pdf-tools"), skills::SkillSource::agents);
  auto target = agent_install_target(AgentId::claude);
  ASSERT_TRUE(target);
  auto plan = plan_skill_open_with_agent_blocking(home.path, path, index, *target);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->action, LocalSkillInstallAction::install);
  // The planned path is the destination of the copy, which does not exist yet, and not the path of
  // the registered skill.
  EXPECT_EQ(plan->skill_path, (claude_root() / "pdf-tools" / "SKILL.md").native());

  scan();
  // Here install is false and overwrite is true: permission to overwrite does not stand in for
  // permission to install.
  auto refused = open(AgentId::claude, path, false, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Skill must be installed in the selected Agent directory first");
  // Even the parent folder must be missing, so the refusal has to come before any directory is
  // created.
  EXPECT_FALSE(fs::exists(claude_root()));
  EXPECT_TRUE(terminal.commands().empty());
  EXPECT_FALSE(snapshot_dropped());

  ASSERT_TRUE(open(AgentId::claude, path, true, false));
  EXPECT_EQ(read_file(claude_root() / "pdf-tools" / "notes.md"), "notes");
  // The copy added a skill folder that the earlier snapshot does not hold, so a successful install
  // has to discard it.
  EXPECT_TRUE(snapshot_dropped());
  // The terminal starts in the new copy, not in the source folder. Claude Code gets the skill as
  // '/pdf-tools', while Codex gets '$pdf-tools' in the tests below.
  EXPECT_EQ(terminal.commands(), (std::vector<std::string>{"cd '" + (claude_root() / "pdf-tools").native() +
                                                           "' && exec '/opt/claude/claude' '/pdf-tools'"}));
}

TEST_F(OpenWithAgentTest, CodexOpensASkillOfItsFolderInPlace) {
  auto path = registered.add(make_skill(agents_root() / "pdf-tools"), skills::SkillSource::agents);
  auto plan = plan_skill_open_with_agent_blocking(home.path, path, index, *agent_install_target(AgentId::codex));
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->action, LocalSkillInstallAction::ready);
  EXPECT_EQ(plan->skill_path, path);

  scan();
  // Counted after scan() has filled the cache, so an unchanged count shows that the open was
  // served from the snapshot instead of reading the folders again.
  int scans_before = registered.scans();
  ASSERT_TRUE(open(AgentId::codex, path, false, false));
  EXPECT_FALSE(snapshot_dropped());
  EXPECT_EQ(registered.scans(), scans_before);
  EXPECT_EQ(terminal.commands(), (std::vector<std::string>{"cd '" + (agents_root() / "pdf-tools").native() +
                                                           "' && exec '/usr/bin/codex' '$pdf-tools'"}));
}

// One copy shared by a folder link from the other agent's folder is already
// installed for that agent: it opens through the link, and nothing is copied.
TEST_F(OpenWithAgentTest, ASkillReachedByAFolderLinkIsReadyThroughTheLink) {
  struct Case {
    AgentId agent;
    fs::path copy, link;
    // The tail of the expected command, after "exec ": the quoted program and its quoted skill
    // argument.
    std::string program;
  } cases[] = {
      {AgentId::claude, agents_root() / "pdf-tools", claude_root() / "pdf-tools", "'/opt/claude/claude' '/pdf-tools'"},
      {AgentId::codex, claude_root() / "shared", agents_root() / "shared", "'/usr/bin/codex' '$shared'"},
  };
  // Both cases run in the same home, so the second uses the folder name "shared" to keep clear of
  // the copy and link left by the first.
  for (const auto& c : cases) {
    auto path = registered.add(make_skill(c.copy), skills::SkillSource::agents);
    // Creating a symlink does not create its parent, and in the first case .claude/skills does not
    // exist yet.
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.copy, c.link);
    auto plan = plan_skill_open_with_agent_blocking(home.path, path, index, *agent_install_target(c.agent));
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->action, LocalSkillInstallAction::ready);
    EXPECT_EQ(plan->skill_path, (c.link / "SKILL.md").native());
    // Permission to install must change nothing when the skill is already reachable.
    for (bool install : {false, true}) {
      ASSERT_TRUE(open(c.agent, path, install, false)) << install;
      // The recorder accumulates commands over both flags and both cases, so just the newest one
      // is compared.
      EXPECT_EQ(terminal.commands().back(), "cd '" + c.link.native() + "' && exec " + c.program);
    }
    // An install that wrote a copy in place of the link would leave a real directory here.
    EXPECT_TRUE(fs::is_symlink(c.link));
  }
}

TEST_F(OpenWithAgentTest, ADifferentSkillOfTheSameNameIsReplacedOnlyWithOverwrite) {
  // The two SKILL.md files are identical and "new" and "old" have the same length, so only the
  // content of notes.md shows which folder is on disk.
  auto path = registered.add(make_skill(agents_root() / "pdf-tools", "new"), skills::SkillSource::agents);
  make_skill(claude_root() / "pdf-tools", "old");
  auto plan = plan_skill_open_with_agent_blocking(home.path, path, index, skills::InstallTarget::claude);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->action, LocalSkillInstallAction::replace);

  scan();
  // Install alone is not enough once the destination holds something else. The checks below show
  // that the refusal leaves the old files, the snapshot and the terminal untouched.
  auto refused = open(AgentId::claude, path, true, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A different Skill is already installed in this Agent directory");
  EXPECT_EQ(read_file(claude_root() / "pdf-tools" / "notes.md"), "old");
  EXPECT_FALSE(snapshot_dropped());
  EXPECT_TRUE(terminal.commands().empty());

  ASSERT_TRUE(open(AgentId::claude, path, true, true));
  EXPECT_EQ(read_file(claude_root() / "pdf-tools" / "notes.md"), "new");
  EXPECT_TRUE(snapshot_dropped());
  EXPECT_EQ(terminal.commands().size(), 1u);
}

TEST_F(OpenWithAgentTest, WorkBuddyOpensSkillsWhereTheyAre) {
  auto target = agent_install_target(AgentId::workbuddy);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error(), "Selected Agent does not support local Skill installation");

  // This folder lies outside both agent roots, so the open that succeeds below cannot depend on
  // the skill being in an agent's folder.
  auto path = registered.add(make_skill(home.base / "projects" / "pdf-tools"), skills::SkillSource::other);
  // These are the three combinations with at least one flag set; the remaining one, both false, is
  // the call that succeeds below.
  for (auto [install, overwrite] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
    auto refused = open(AgentId::workbuddy, path, install, overwrite);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Selected Agent does not support local Skill installation");
  }
  EXPECT_EQ(registered.scans(), 0);  // refused before the index is consulted
  EXPECT_TRUE(clipboard.texts().empty());

  ASSERT_TRUE(open(AgentId::workbuddy, path, false, false));
  EXPECT_EQ(clipboard.texts(), (std::vector<std::string>{"请使用 pdf-tools Skill。"}));
  EXPECT_EQ(apps.launched().size(), 1u);
  // The test never calls scan(), and the count was still 0 above, so the snapshot found here was
  // filled by the open itself and then kept.
  EXPECT_FALSE(snapshot_dropped());
}

TEST_F(OpenWithAgentTest, AnUnknownPathFailsWithTheIndexText) {
  // A known skill is registered so that the lookup fails on the path and not because the index is
  // empty.
  registered.add(make_skill(agents_root() / "pdf-tools"), skills::SkillSource::agents);
  const std::string unknown = (agents_root() / "other" / "SKILL.md").native();
  for (AgentId agent : kAgentIds) {
    for (bool install : {false, true}) {
      // WorkBuddy with install is refused before the lookup, with a different error, so it cannot
      // give the text expected here.
      if (agent == AgentId::workbuddy && install) continue;
      auto opened = open(agent, unknown, install, false);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), "Skill was not found by the local scanner");
    }
  }
  EXPECT_EQ(plan_skill_open_with_agent_blocking(home.path, unknown, index, skills::InstallTarget::agents).error(),
            "Skill was not found by the local scanner");
  EXPECT_TRUE(terminal.commands().empty());
  EXPECT_TRUE(clipboard.texts().empty());
}

TEST_F(OpenWithAgentTest, ACopyStaysWhenTheAgentThenFailsToOpen) {
  // Nothing is installed in this finder. It is passed directly below because open() would use the
  // fixture's finder, which does know claude.
  platform::RecordingProgramFinder no_programs;
  auto path = registered.add(make_skill(agents_root() / "pdf-tools"), skills::SkillSource::agents);
  scan();
  auto opened = open_skill_with_agent_blocking(home.path, path, index, lock, true, false, AgentId::claude,
                                               AgentSystem{no_programs, apps, terminal, clipboard});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Claude Code CLI is not installed");
  // The copy is made before the program is looked up and is not rolled back when that fails.
  EXPECT_TRUE(fs::exists(claude_root() / "pdf-tools" / "SKILL.md"));
  // The call returned an error, yet the folders did change, so the snapshot has to go all the
  // same.
  EXPECT_TRUE(snapshot_dropped());
}

}  // namespace
}  // namespace norvelta::agents
