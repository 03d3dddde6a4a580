// The local install plan, the copy for another agent and the upload body,
// over real skill folders in a private home and an index whose scan is
// injected (it parses a fixed list of SKILL.md files afresh each time).
#include "skills/plan.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "base/base64.h"
#include "base/env.h"
#include "skills/install.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/registered_index.h"
#include "support/temp_dir.h"

namespace norvelta::skills {
namespace {

using test_support::TempHome;

using test_support::write_file;

// Gives front matter with a name and a description, which is what makes a skill portable in these
// tests. The name is free text and may differ from the folder name.
std::string skill_text(const std::string& name, const std::string& description = "Reads PDF files.") {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n\nUse it.\n";
}

// A skill folder with a SKILL.md and one more file.
fs::path make_skill(const fs::path& folder, const std::string& text, const std::string& extra = "notes") {
  // The second file lets two folders differ while their SKILL.md files are equal. The returned
  // path is the form in which the index takes a skill.
  write_file(folder / "SKILL.md", text);
  write_file(folder / "docs" / "notes.md", extra);
  return folder / "SKILL.md";
}

using test_support::read_file;

// The ordered JSON type keeps the keys in the order they were written, so comparing the dump pins
// the key order as well as the values.
std::string dump(const LocalSkillInstallPlan& plan) {
  nlohmann::ordered_json j;
  to_json(j, plan);
  return j.dump();
}

// Looks for entries with the installer's temporary prefix directly under the root, without
// descending. The root must exist, as the iterator throws otherwise, so the tests call this after
// an install has succeeded.
bool has_norvelta_leftovers(const fs::path& root) {
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename().native().starts_with(".norvelta-")) return true;
  }
  return false;
}

class PlanTest : public ::testing::Test {
 protected:
  // The environment is declared before the object that puts it in force, so it is built first and
  // destroyed last. Variables that a test sets on it later are seen by the code under test.
  PlanTest() : scoped(env) {}
  TempHome home;
  test_support::RegisteredIndex index;
  base::MapEnvironment env;
  base::ScopedEnvironment scoped;
  // Shared with the installer calls, so a test can poison it and then watch the next install fail.
  std::shared_ptr<InstallerLock> lock = std::make_shared<InstallerLock>();
  fs::path agents_root() const { return home.path / ".agents" / "skills"; }
  // Holds while CLAUDE_CONFIG_DIR is unset; a test that sets the variable has to expect another
  // root.
  fs::path claude_root() const { return home.path / ".claude" / "skills"; }
};

TEST_F(PlanTest, ReadyInPlaceEvenWhenNotPortable) {
  // No description: not portable, yet already where Codex looks.
  auto path = index.add(make_skill(agents_root() / "pdf-tools", "---\nname: PDF\n---\n"), SkillSource::agents);
  auto plan = plan_local_skill_install(home.path, index.state, path, InstallTarget::agents);
  ASSERT_TRUE(plan) << plan.error();
  // The plan's name is the folder name pdf-tools and not the "PDF" of the front matter.
  EXPECT_EQ(dump(*plan), R"({"action":"ready","name":"pdf-tools","skillPath":")" + path +
                             R"(","displayPath":"~/.agents/skills/pdf-tools/SKILL.md"})");

  // The same skill is refused for the other agent: being portable matters only when the skill
  // would have to be copied out of its place.
  auto for_claude = plan_local_skill_install(home.path, index.state, path, InstallTarget::claude);
  ASSERT_FALSE(for_claude);
  EXPECT_EQ(for_claude.error(), "Only portable Skills can be installed for another Agent");
}

TEST_F(PlanTest, ReadyThroughASymbolicLinkIntoTheRoot) {
  make_skill(agents_root() / "pdf-tools", skill_text("PDF"));
  fs::create_directories(home.base / "elsewhere");
  fs::create_symlink(agents_root(), home.base / "elsewhere" / "link");
  // The index knows the skill by a path that runs through the link, so comparing path texts would
  // not find it inside the agents root.
  auto path = index.add(home.base / "elsewhere" / "link" / "pdf-tools" / "SKILL.md", SkillSource::other);
  auto plan = plan_local_skill_install(home.path, index.state, path, InstallTarget::agents);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->action, LocalSkillInstallAction::ready);
  // The plan returns the path as the index has it, with the link unresolved.
  EXPECT_EQ(plan->skill_path, path);
}

TEST_F(PlanTest, KeysThatCannotBecomeFolderNames) {
  // One key is a reserved device name, one has capitals and one a double hyphen. The front matter
  // is portable in all three, so the folder name is the reason for each refusal.
  for (std::string key : {"con", "My-Skill", "pdf--tools"}) {
    auto path = index.add(make_skill(home.base / "found" / key, skill_text("Some skill")), SkillSource::other);
    auto plan = plan_local_skill_install(home.path, index.state, path, InstallTarget::claude);
    ASSERT_FALSE(plan) << key;
    EXPECT_EQ(plan.error(), "Skill name is not portable") << key;
  }
}

TEST_F(PlanTest, InstallWhenNothingOfThatNameIsThere) {
  auto path = index.add(make_skill(agents_root() / "pdf-tools", skill_text("Another name")), SkillSource::agents);
  auto plan = plan_local_skill_install(home.path, index.state, path, InstallTarget::claude);
  ASSERT_TRUE(plan) << plan.error();
  // The destination takes its folder name from the source folder, pdf-tools, although the front
  // matter says "Another name".
  EXPECT_EQ(dump(*plan), R"({"action":"install","name":"pdf-tools","skillPath":")" +
                             (claude_root() / "pdf-tools" / "SKILL.md").native() +
                             R"(","displayPath":"~/.claude/skills/pdf-tools/SKILL.md"})");
  EXPECT_FALSE(fs::exists(home.path / ".claude"));  // the plan writes nothing

  // The copy: the folder is created and the plan of the copy is "ready".
  auto copied = install_local_skill(home.path, index.state, lock, path, InstallTarget::claude, false);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->action, LocalSkillInstallAction::ready);
  EXPECT_EQ(copied->skill_path, (claude_root() / "pdf-tools" / "SKILL.md").native());
  // The same location is given twice, as a text for display or transport and as a path for file
  // access.
  EXPECT_EQ(copied->skill_file, claude_root() / "pdf-tools" / "SKILL.md");
  EXPECT_EQ(copied->display_path, "~/.claude/skills/pdf-tools/SKILL.md");
  // The document is copied unchanged; its front matter name is not rewritten to match the folder.
  EXPECT_EQ(read_file(claude_root() / "pdf-tools" / "SKILL.md"), skill_text("Another name"));
  EXPECT_EQ(read_file(claude_root() / "pdf-tools" / "docs" / "notes.md"), "notes");
  // A finished install has removed or renamed its temporary entries.
  EXPECT_FALSE(has_norvelta_leftovers(claude_root()));
}

TEST_F(PlanTest, IdenticalCopyIsReadyAndNothingIsWritten) {
  auto path = index.add(make_skill(agents_root() / "pdf-tools", skill_text("PDF")), SkillSource::agents);
  // Same name, text and notes as the source, so the two folders hold identical packages.
  make_skill(claude_root() / "pdf-tools", skill_text("PDF"));
  struct stat before {};
  ASSERT_EQ(::stat((claude_root() / "pdf-tools").c_str(), &before), 0);

  auto plan = plan_local_skill_install(home.path, index.state, path, InstallTarget::claude);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->action, LocalSkillInstallAction::ready);
  EXPECT_EQ(plan->skill_path, (claude_root() / "pdf-tools" / "SKILL.md").native());

  // Overwrite is false, yet the call succeeds: permission is needed for a different skill and not
  // for an equal one.
  auto copied = install_local_skill(home.path, index.state, lock, path, InstallTarget::claude, false);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, *plan);
  struct stat after {};
  ASSERT_EQ(::stat((claude_root() / "pdf-tools").c_str(), &after), 0);
  // Replacing the folder would give the path another inode, so an equal number shows that the
  // existing folder was left in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(PlanTest, DifferentCopyIsReplacedOnlyWithOverwrite) {
  // The two folders differ in docs/notes.md alone, with equal SKILL.md files. Finding "replace"
  // therefore requires comparing every file and not just the main document.
  auto path = index.add(make_skill(agents_root() / "pdf-tools", skill_text("PDF"), "new"), SkillSource::agents);
  make_skill(claude_root() / "pdf-tools", skill_text("PDF"), "old");

  auto plan = plan_local_skill_install(home.path, index.state, path, InstallTarget::claude);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->action, LocalSkillInstallAction::replace);
  EXPECT_EQ(plan->skill_path, (claude_root() / "pdf-tools" / "SKILL.md").native());

  auto refused = install_local_skill(home.path, index.state, lock, path, InstallTarget::claude, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A different Skill is already installed in this Agent directory");
  // The refusal comes before any change, so the installed copy still has its old content.
  EXPECT_EQ(read_file(claude_root() / "pdf-tools" / "docs" / "notes.md"), "old");

  auto replaced = install_local_skill(home.path, index.state, lock, path, InstallTarget::claude, true);
  ASSERT_TRUE(replaced) << replaced.error();
  // After the replacement the skill is in place, so the answer is "ready" and no longer "replace".
  EXPECT_EQ(replaced->action, LocalSkillInstallAction::ready);
  EXPECT_EQ(read_file(claude_root() / "pdf-tools" / "docs" / "notes.md"), "new");
  EXPECT_FALSE(has_norvelta_leftovers(claude_root()));
}

TEST_F(PlanTest, DestinationMustBeARealFolderWithoutLinks) {
  auto path = index.add(make_skill(agents_root() / "pdf-tools", skill_text("PDF")), SkillSource::agents);
  // Plans again on each call, so every check below sees the folder as it was last changed.
  auto plan_for_claude = [&] { return plan_local_skill_install(home.path, index.state, path, InstallTarget::claude); };

  write_file(claude_root() / "pdf-tools", "a file");
  EXPECT_EQ(plan_for_claude().error(), "Installed Skill target must be a real directory");

  fs::remove(claude_root() / "pdf-tools");
  // The linked folder has the same content as the source. The plan must still refuse it and not
  // report it as an identical, ready copy.
  make_skill(home.base / "real" / "pdf-tools", skill_text("PDF"));
  fs::create_symlink(home.base / "real" / "pdf-tools", claude_root() / "pdf-tools");
  EXPECT_EQ(plan_for_claude().error(), "Installed Skill target must be a real directory");

  fs::remove(claude_root() / "pdf-tools");
  make_skill(claude_root() / "pdf-tools", skill_text("PDF"));
  // The link points at a file in the same folder and the rest equals the source, so the link is
  // the one obstacle.
  fs::create_symlink("SKILL.md", claude_root() / "pdf-tools" / "link.md");
  EXPECT_EQ(plan_for_claude().error(), "Skills containing symlinks cannot be synced");

  fs::remove_all(claude_root());
  // With a file where the root should be, the lookup of pdf-tools below it gives error 20. This is
  // reported as a failure and not taken for "nothing installed yet".
  write_file(claude_root(), "not a folder");  // the root itself is a file
  EXPECT_EQ(plan_for_claude().error(), "failed to inspect installed Skill target: Not a directory (os error 20)");
}

TEST_F(PlanTest, ErrorsOfLookupRootAndLock) {
  // Nothing has been added to the index at this point, so the answer comes from the form of the
  // path and not from a failed search.
  EXPECT_EQ(plan_local_skill_install(home.path, index.state, "relative/SKILL.md", InstallTarget::agents).error(),
            "Skill path must be an absolute SKILL.md path");
  auto path = index.add(make_skill(agents_root() / "pdf-tools", skill_text("PDF")), SkillSource::agents);

  // A relative value is an error and does not fall back to the folder in the home directory.
  env.set("CLAUDE_CONFIG_DIR", "conf/claude");
  EXPECT_EQ(plan_local_skill_install(home.path, index.state, path, InstallTarget::claude).error(),
            "CLAUDE_CONFIG_DIR must be an absolute path");
  env.set("CLAUDE_CONFIG_DIR", (home.base / "claude-config").native());
  auto configured = plan_local_skill_install(home.path, index.state, path, InstallTarget::claude);
  ASSERT_TRUE(configured) << configured.error();
  // The variable replaces the .claude folder itself, and "skills" is still appended to it.
  EXPECT_EQ(configured->skill_path, (home.base / "claude-config" / "skills" / "pdf-tools" / "SKILL.md").native());

  lock->poison_for_test();
  EXPECT_EQ(install_local_skill(home.path, index.state, lock, path, InstallTarget::claude, false).error(),
            "local Skill installer lock is unavailable");
  // No folder was created under the configured path, so the lock must be taken before the
  // installer writes anything.
  EXPECT_FALSE(fs::exists(home.base / "claude-config"));
}

TEST_F(PlanTest, ConfigurationFolderThatIsALinkIsRefused) {
  auto path = index.add(make_skill(agents_root() / "pdf-tools", skill_text("PDF")), SkillSource::agents);
  fs::create_directories(home.base / "real-claude");
  // The link leads to an existing, writable folder, so an installer that followed it would
  // succeed.
  fs::create_symlink(home.base / "real-claude", home.path / ".claude");
  auto copied = install_local_skill(home.path, index.state, lock, path, InstallTarget::claude, false);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "Skill configuration directory cannot be a symbolic link");
  // Nothing was written through the link before the refusal.
  EXPECT_FALSE(fs::exists(home.base / "real-claude" / "skills"));
}

// ---- upload body -----------------------------------------------------------

TEST_F(PlanTest, UploadTargetByFolder) {
  env.set("CLAUDE_CONFIG_DIR", (home.base / "claude-config").native());
  struct Case {
    fs::path folder;
    InstallTarget target;
  };
  // The Cursor and Codex folders map to the agents target, and so does any folder that matches no
  // known root, such as a project folder. The configured Claude folder is recognized next to the
  // fixed one in the home directory.
  std::vector<Case> cases = {
      {home.path / ".agents/skills/a", InstallTarget::agents},
      {home.path / ".cursor/skills/a", InstallTarget::agents},
      {home.path / ".codex/skills/a", InstallTarget::agents},
      {home.path / ".claude/skills/a", InstallTarget::claude},
      {home.path / ".codebuddy/skills/a", InstallTarget::codebuddy},
      {home.path / ".workbuddy/skills/a", InstallTarget::workbuddy},
      {home.base / "claude-config/skills/a", InstallTarget::claude},
      {home.base / "projects/x/a", InstallTarget::agents},
      {home.path / ".cursor/skillsx/a", InstallTarget::agents},
  };
  for (const auto& c : cases) {
    // None of these folders is created, so the target is decided from the path alone.
    EXPECT_EQ(upload_install_target(home.path, c.folder / "SKILL.md"), c.target) << c.folder;
  }
  // A relative variable matters only once the fixed folders are exhausted.
  env.set("CLAUDE_CONFIG_DIR", "relative");
  EXPECT_EQ(upload_install_target(home.path, home.path / ".claude/skills/a/SKILL.md"), InstallTarget::claude);
  EXPECT_EQ(upload_install_target(home.path, home.base / "elsewhere/a/SKILL.md").error(),
            "CLAUDE_CONFIG_DIR must be an absolute path");
}

TEST_F(PlanTest, UploadBody) {
  auto path =
      index.add(make_skill(home.path / ".cursor/skills/pdf-tools", skill_text("Shown Name")), SkillSource::cursor);
  auto found = index.state.find(home.path, path);
  ASSERT_TRUE(found) << found.error();
  // The upload works from the summary that the index lookup returned and reads the files from disk
  // itself.
  auto upload = local_skill_upload_from_summary(home.path, found->summary);
  ASSERT_TRUE(upload) << upload.error();
  EXPECT_EQ(upload->skill_key, "pdf-tools");
  nlohmann::ordered_json j;
  to_json(j, upload->body);
  // The expected digest is computed from contents written out here and not from the upload's own
  // files, so a file missing from the body would show up.
  std::vector<DecodedFile> files = {{"SKILL.md", skill_text("Shown Name")}, {"docs/notes.md", "notes"}};
  // The body carries the folder name as its name, not "Shown Name", and the Cursor folder becomes
  // the agents target. The files stand in package order and the digest covers their decoded bytes,
  // not the Base64 text.
  EXPECT_EQ(j.dump(), R"({"name":"pdf-tools","description":"Reads PDF files.","installTarget":"agents","files":[)"
                      R"({"path":"SKILL.md","dataBase64":")" +
                          base::encode_base64(skill_text("Shown Name")) +
                          R"("},{"path":"docs/notes.md","dataBase64":")" + base::encode_base64("notes") +
                          R"("}],"sha256":")" + package_hash(files) + R"("})");
}

TEST_F(PlanTest, UploadRefusals) {
  auto not_portable =
      index.add(make_skill(home.path / ".agents/skills/plain", "no front matter\n"), SkillSource::agents);
  auto found = index.state.find(home.path, not_portable);
  ASSERT_TRUE(found);
  // Without front matter there is no description, so the skill can be indexed and found but not
  // uploaded.
  EXPECT_EQ(local_skill_upload_from_summary(home.path, found->summary).error(), "Only portable Skills can be uploaded");

  // The copied summary is marked portable so that it gets past the first check, and the refusal
  // must then come from the reserved key.
  SkillSummary reserved = found->summary;
  reserved.portable = true;
  reserved.skill_key = "con";
  EXPECT_EQ(local_skill_upload_from_summary(home.path, reserved).error(), "Skill name is not portable");

  auto linked = index.add(make_skill(home.path / ".agents/skills/linked", skill_text("Linked")), SkillSource::agents);
  // The index still finds this skill, because the link is only noticed when the upload collects
  // the folder.
  fs::create_symlink("SKILL.md", home.path / ".agents/skills/linked/again.md");
  auto linked_found = index.state.find(home.path, linked);
  ASSERT_TRUE(linked_found) << linked_found.error();
  EXPECT_EQ(local_skill_upload_from_summary(home.path, linked_found->summary).error(),
            "Skills containing symlinks cannot be synced");

  auto cased = index.add(make_skill(home.path / ".agents/skills/cased", skill_text("Cased")), SkillSource::agents);
  // Needs a file system that tells upper and lower case apart; otherwise both writes would go to
  // one file. The upload applies the same duplicate rule as received packages, and "Read.md" sorts
  // first, so "read.md" is the path named.
  write_file(home.path / ".agents/skills/cased/Read.md", "a");
  write_file(home.path / ".agents/skills/cased/read.md", "b");
  auto cased_found = index.state.find(home.path, cased);
  ASSERT_TRUE(cased_found) << cased_found.error();
  EXPECT_EQ(local_skill_upload_from_summary(home.path, cased_found->summary).error(),
            "server package contains duplicate path: read.md");
}

// The version is passed through as text and need not look like a number, as "team" shows.
TEST(InstallResultTest, KeyOrder) {
  nlohmann::ordered_json j;
  to_json(j, InstallResult{"pdf-tools", "team", "~/.claude/skills/pdf-tools"});
  EXPECT_EQ(j.dump(), R"({"name":"pdf-tools","version":"team","displayPath":"~/.claude/skills/pdf-tools"})");
}

}  // namespace
}  // namespace norvelta::skills
