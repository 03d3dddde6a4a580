// Moving local skills to the Trash, alone and in batches, and opening
// library folders.
#include "skills/trash.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/paths.h"
#include "skills/local_fixture.h"
#include "support/files.h"
#include "support/glib_home.h"
#include "support/poll.h"
#include "support/processes.h"
#include "support/recording_platform.h"

namespace norvelta::skills {
namespace {

using testing::LocalSkillFixture;
using testing::read_file;
using testing::skill_document;
using testing::write_file;

// The real Trash of the tests below is one of this process's own.
using test_support::glib_home_ready;
// Root that the real-Trash tests read back from: what system_trash() takes in lies below
// data/Trash here.
const fs::path& glib_home() { return test_support::glib_test_home(); }

// Answered by the single move and by the batch alike once the lock is poisoned.
const std::string lock_unavailable = "local Skill operation lock is unavailable";
// Both 0 and 1001 paths draw this text, the nearest counts outside the range.
const std::string batch_size_rule = "select between 1 and 1000 local Skills";

// Adds a Trash that records its requests and can be told to fail for a chosen folder, so most
// tests never touch the real one. The library itself, with its home, index and lock, comes from
// the base fixture.
class TrashTest : public LocalSkillFixture {
 public:
  void SetUp() override {
    // The base goes first because bin is built below its temp folder.
    LocalSkillFixture::SetUp();
    bin = temp / "bin";
    fs::create_directories(bin);
    trash = std::make_unique<platform::RecordingTrash>(bin);
  }
  fs::path bin;
  // Held by pointer because it needs bin, which is known only in SetUp. Each test gets a new one,
  // so requests() starts empty.
  std::unique_ptr<platform::RecordingTrash> trash;
};

TEST_F(TrashTest, MovesOneWritableSkillAndAnswersItsFormerPath) {
  fs::path skill = add_skill(agents_root() / "pdf-tools");
  auto moved = trash_local_skill_blocking(index, home, lock, skill.string(), *trash);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(moved->path, skill.string());
  EXPECT_EQ(moved->display_path, "~/.agents/skills/pdf-tools/SKILL.md");
  EXPECT_FALSE(fs::exists(skill.parent_path()));
  // The caller names the SKILL.md, but what goes to the Trash is the whole folder around it.
  EXPECT_EQ(trash->requests(), std::vector<fs::path>{skill.parent_path()});
  EXPECT_FALSE(index.cached_scan().has_value()) << "a successful move drops the snapshot";
}

// Walks through three refusals in turn: a skill outside the configured roots, a Trash that fails,
// and a poisoned lock. The single check at the end that the skill still exists covers the last
// two.
TEST_F(TrashTest, SingleMoveRefusalsLeaveTheFolderInPlace) {
  fs::path outside = add_search_only_skill(home / "projects" / "tool");
  auto moved = trash_local_skill_blocking(index, home, lock, outside.string(), *trash);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "Skills found outside a configured Agent directory are read-only");
  EXPECT_TRUE(index.cached_scan().has_value()) << "a failed move keeps the snapshot";

  fs::path skill = add_skill(agents_root() / "pdf-tools");
  // The refused move above kept its snapshot, taken before pdf-tools was added. Without this the
  // next lookup would answer from that snapshot and report the skill as not found, never reaching
  // the Trash.
  index.invalidate();
  // Failures are keyed by the folder, the same path the Trash is asked to move.
  trash->fail_for(skill.parent_path(), "Trash is full");
  moved = local_skills::move_to_trash(home, index, lock, skill.string(), *trash);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "failed to move the Skill to Trash: Trash is full");

  // Poisoning comes last, since the Trash failure above can only be reached with a usable lock.
  lock->poison_for_test();
  moved = local_skills::move_to_trash(home, index, lock, skill.string(), *trash);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), lock_unavailable);
  EXPECT_TRUE(fs::exists(skill));
}

TEST_F(TrashTest, MovesIntoTheRealTrash) {
  // Checked before anything is moved, so that the move goes to this process's own Trash.
  ASSERT_TRUE(glib_home_ready);
  // No other test here trashes a folder of this name. GIO picks a different name when one is
  // already taken, and the fixed paths below would then miss it.
  fs::path skill = add_skill(agents_root() / "real-trash");
  write_file(skill.parent_path() / "notes.txt", "keep me");
  auto moved = local_skills::move_to_trash(home, index, lock, skill.string(), platform::system_trash());
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_FALSE(fs::exists(skill.parent_path()));
  // A trashed item has two halves: the content under files and a record of its origin under info,
  // with the same name plus .trashinfo.
  fs::path trashed = glib_home() / "data" / "Trash" / "files" / "real-trash";
  EXPECT_EQ(read_file(trashed / "notes.txt"), "keep me");
  std::string info = read_file(glib_home() / "data" / "Trash" / "info" / "real-trash.trashinfo");
  EXPECT_NE(info.find("Path="), std::string::npos) << info;
}

// The interface names the skill by the text form of its path (U+FFFD for
// the bad byte); the folder that reaches the Trash is the real one.
TEST_F(TrashTest, AFolderNameThatIsNotUtf8IsMovedByItsRealName) {
  ASSERT_TRUE(glib_home_ready);
  fs::path raw = add_skill(agents_root() / "bad\xFFname", skill_document("Bad", "Broken folder name"));
  std::string text = base::path_text(raw);
  // Guards the premise: if both forms were equal, the test would pass without showing that the
  // text leads back to the raw bytes.
  ASSERT_NE(text, raw.string());

  auto moved = trash_local_skill_blocking(index, home, lock, text, platform::system_trash());
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(moved->path, text);
  // EF BF BD is U+FFFD in UTF-8, standing where the raw byte FF was.
  EXPECT_EQ(moved->display_path, "~/.agents/skills/bad\xEF\xBF\xBDname/SKILL.md");
  // symlink_status does not follow links, so even a dangling link left at the old place would
  // count as still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(raw.parent_path())));
  fs::path trash_dir = glib_home() / "data" / "Trash";
  EXPECT_TRUE(fs::is_regular_file(trash_dir / "files" / "bad\xFFname" / "SKILL.md"));
  EXPECT_TRUE(fs::is_regular_file(trash_dir / "info" / "bad\xFFname.trashinfo"));
}

TEST_F(TrashTest, BatchSizeIsCheckedBeforeAnyLookup) {
  fs::path skill = add_skill(agents_root() / "pdf-tools");
  // Fills the snapshot so the loop can show that a refused batch leaves it alone.
  index.scan(home, false);
  for (std::size_t count : {std::size_t{0}, std::size_t{1001}}) {
    SCOPED_TRACE(count);
    auto batch =
        trash_local_skills_blocking(index, home, lock, std::vector<std::string>(count, skill.string()), *trash);
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error(), batch_size_rule);
    EXPECT_TRUE(index.cached_scan().has_value()) << "the snapshot stays";
  }
  EXPECT_TRUE(fs::exists(skill));
  EXPECT_TRUE(trash->requests().empty());
}

// Repeats are matched by their exact text. The same string twice counts as one move and no
// failure, while a second spelling of the same file stays in the batch as an item of its own.
TEST_F(TrashTest, BatchSkipsRepeatsButNotOtherSpellings) {
  fs::path skill = add_skill(agents_root() / "pdf-tools");
  auto batch = local_skills::move_many_to_trash(home, index, lock, {skill.string(), skill.string()}, *trash);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ(batch->completed, 1u);
  EXPECT_TRUE(batch->failed.empty());

  fs::path other = add_skill(agents_root() / "notes");
  // Makes the next batch scan again, so that it sees the skill just added.
  index.invalidate();
  std::string doubled = (agents_root() / "notes").string() + "//SKILL.md";
  batch = local_skills::move_many_to_trash(home, index, lock, {other.string(), doubled}, *trash);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ(batch->completed, 1u);
  ASSERT_EQ(batch->failed.size(), 1u);
  // The failure carries the skill's name and not the doubled path, so the lookup did find the
  // entry. It fails only afterwards, when the file is inspected again and the first spelling has
  // already moved the folder.
  EXPECT_EQ(batch->failed[0].skill, "notes");
  EXPECT_EQ(batch->failed[0].message, "failed to inspect indexed SKILL.md: No such file or directory (os error 2)");
}

TEST_F(TrashTest, BatchReportsFailuresInTheirOrderAndMovesTheRest) {
  fs::path first = add_skill(agents_root() / "first");
  fs::path outside = add_search_only_skill(home / "projects" / "outside");
  fs::path refused = add_skill(agents_root() / "refused");
  fs::path last = add_skill(agents_root() / "last");
  std::string unknown = (home / "unknown" / "SKILL.md").string();
  trash->fail_for(refused.parent_path(), "Trash is full");

  auto batch =
      trash_local_skills_blocking(index, home, lock,
                                  {first.string(), unknown, outside.string(), refused.string(), last.string()}, *trash);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ(batch->completed, 2u);
  // Failures keep the order of the request, with the two successes left out. A path the lookup
  // cannot find is reported as given; a skill that was found is reported by its name.
  std::vector<LocalSkillMutationFailure> expected = {
      {unknown, "Skill was not found by the local scanner"},
      {"outside", "Skills found outside a configured Agent directory are read-only"},
      {"refused", "failed to move the Skill to Trash: Trash is full"},
  };
  EXPECT_EQ(batch->failed, expected);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(last));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(refused));

  nlohmann::ordered_json json = *batch;
  // Pins the key order, completed before failed and skill first in each failure. The cut at 35
  // characters falls just before the unknown path, which depends on the temporary folder.
  EXPECT_EQ(json.dump().substr(0, 35), R"({"completed":2,"failed":[{"skill":")");
}

// The request names the outer folder first, yet the Trash must see the inner one first. Moving the
// outer folder would carry the inner one away with it, and the inner move would then find nothing
// at its path.
TEST_F(TrashTest, NestedSkillFoldersMoveInnerFirst) {
  // The outer skill lies in the agents root; the inner one is reached as a
  // skill of the claude root configured inside the outer folder.
  fs::path outer = add_skill(agents_root() / "outer");
  // Makes outer/skills a configured root; a skill found outside such a root would be refused as
  // read-only.
  set_env("CLAUDE_CONFIG_DIR", (agents_root() / "outer").string());
  fs::path inner = add_skill(agents_root() / "outer" / "skills" / "inner");

  auto batch = local_skills::move_many_to_trash(home, index, lock, {outer.string(), inner.string()}, *trash);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ(batch->completed, 2u);
  // The streamed text is evaluated only when the check fails, so failed[0] is not read from an
  // empty list.
  EXPECT_TRUE(batch->failed.empty()) << batch->failed[0].message;
  EXPECT_EQ(trash->requests(), (std::vector<fs::path>{inner.parent_path(), outer.parent_path()}));
}

// A batch reports trouble per item, so it succeeds with 0 completed, and even a malformed path is
// just one more failure. Unlike a refused single move, it drops the snapshot though nothing was
// moved.
TEST_F(TrashTest, AllFailingBatchStillSucceedsAndDropsTheSnapshot) {
  fs::path outside = add_search_only_skill(home / "projects" / "outside");
  auto batch = trash_local_skills_blocking(index, home, lock, {outside.string(), "relative/SKILL.md"}, *trash);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ(batch->completed, 0u);
  ASSERT_EQ(batch->failed.size(), 2u);
  EXPECT_EQ(batch->failed[1],
            (LocalSkillMutationFailure{"relative/SKILL.md", "Skill path must be an absolute SKILL.md path"}));
  EXPECT_FALSE(index.cached_scan().has_value());
}

// A Trash that, while it moves one folder, swaps another skill's SKILL.md
// for a new file: the re-check under the lock must catch the swap.
class SwappingTrash final : public platform::Trash {
 public:
  // Keeps only a reference to the inner Trash, which must outlive this object.
  SwappingTrash(platform::Trash& inner, fs::path victim) : inner_(inner), victim_(std::move(victim)) {}
  Status move_to_trash(const fs::path& path) override {
    if (!victim_.empty()) {
      // Written beside it first so the new file cannot reuse the old inode.
      fs::path fresh = victim_.parent_path() / "SKILL.md.new";
      // The new file has the same text, so only its identity can give the swap away, not its
      // content.
      write_file(fresh, read_file(victim_));
      fs::rename(fresh, victim_);
      // An empty victim marks the swap as done, so later moves go straight to the inner Trash.
      victim_.clear();
    }
    return inner_.move_to_trash(path);
  }

 private:
  platform::Trash& inner_;
  fs::path victim_;
};

// Both skills pass the lookup before anything moves. The swap happens inside the move of the
// first, so only a check made right before the second move can notice it.
TEST_F(TrashTest, AFileSwappedBeforeTheReCheckStaysWhereItIs) {
  fs::path first = add_skill(agents_root() / "first");
  fs::path second = add_skill(agents_root() / "second");
  SwappingTrash swapping(*trash, second);
  auto batch = local_skills::move_many_to_trash(home, index, lock, {first.string(), second.string()}, swapping);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ(batch->completed, 1u);
  ASSERT_EQ(batch->failed.size(), 1u);
  EXPECT_EQ(batch->failed[0],
            (LocalSkillMutationFailure{"second",
                                       "Skill file changed since the last local scan; refresh and try again"}));
  EXPECT_TRUE(fs::exists(second));
}

TEST_F(TrashTest, APoisonedLockFailsTheWholeBatch) {
  fs::path skill = add_skill(agents_root() / "pdf-tools");
  lock->poison_for_test();
  // The path "relative" would normally be a failure of its own within a successful batch. With the
  // lock poisoned there is no per-item result at all, just one error.
  auto batch = trash_local_skills_blocking(index, home, lock, {skill.string(), "relative"}, *trash);
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error(), lock_unavailable);
  EXPECT_TRUE(fs::exists(skill));
}

TEST_F(TrashTest, OpensOnlyRootsAndFoldersHoldingSkills) {
  fs::create_directories(agents_root());
  fs::path group_skill = add_skill(home / ".cursor" / "skills" / "group" / "pdf-tools");
  fs::path lone = add_skill(home / ".codex" / "skills" / "lone");
  // Points at a folder that may itself be opened, so its refusal below is due to the link alone.
  fs::create_directory_symlink(agents_root(), temp / "link-to-root");
  platform::RecordingOpener opener;

  auto opened = open_local_folder_blocking(index, home, agents_root().string(), opener);
  EXPECT_TRUE(opened.has_value()) << opened.error();
  // The group folder is no root, but it holds a skill folder. The trailing slash is accepted and
  // no longer there in the path the opener receives.
  opened = local_skills::open_folder(home, index, (home / ".cursor" / "skills" / "group").string() + "/", opener);
  EXPECT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opener.opened(),
            (std::vector<std::string>{agents_root().string(), (home / ".cursor" / "skills" / "group").string()}));

  struct Refusal {
    std::string folder;
    std::string text;
  };
  // The length 3 keeps the NUL byte in the string; a plain literal would end at it and leave the
  // agents root, which is accepted. The lone entries show that neither a SKILL.md nor the skill's
  // own folder can be opened, only a folder that holds skill folders.
  std::vector<Refusal> refusals = {
      {"relative/folder", "Skill folder path must be absolute"},
      {(temp / "link-to-root").string(), "Skill folder must be a real directory"},
      {(home / "missing").string(), "failed to inspect the Skill folder: No such file or directory (os error 2)"},
      {agents_root().string() + std::string("\0/x", 3),
       "failed to inspect the Skill folder: Invalid argument (os error 22)"},
      {lone.string(), "Skill folder must be a real directory"},
      {lone.parent_path().string(), "Folder was not found by the local Skill scanner"},
      {temp.string(), "Folder was not found by the local Skill scanner"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.folder);
    auto refused = local_skills::open_folder(home, index, r.folder, opener);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), r.text);
  }
  // Still the two opens from above: no refused folder reached the opener.
  EXPECT_EQ(opener.opened().size(), 2u);

  opener.fail_with("No such file or directory (os error 2)");
  opened = local_skills::open_folder(home, index, agents_root().string(), opener);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "failed to open the Skill folder: No such file or directory (os error 2)");

  // The production opener when its program is not installed.
  platform::XdgOpener missing("norvelta-no-such-opener");
  // A program that cannot be started must surface as an error of the call itself, in the same
  // words as the recorded failure above.
  opened = local_skills::open_folder(home, index, agents_root().string(), missing);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "failed to open the Skill folder: No such file or directory (os error 2)");
}

TEST_F(TrashTest, TwentyFolderOpensLeaveNoZombie) {
  fs::create_directories(agents_root());
  fs::path log = temp / "opened.log";
  fs::path program = temp / "fake-open";
  test_support::write_script(program, "printf '%s\\n' \"$1\" >> '" + log.string() + "'", 0700);
  platform::XdgOpener opener(program.string());

  for (int i = 0; i < 20; ++i) {
    auto opened = local_skills::open_folder(home, index, agents_root().string(), opener);
    ASSERT_TRUE(opened.has_value()) << opened.error();
  }
  using test_support::count_lines;
  using test_support::zombie_children;
  // The launched programs may still be running when open_folder returns, so both conditions are
  // polled for up to ten seconds. The checks below then tell which one was not met.
  test_support::poll_until([&] { return count_lines(log) >= 20 && zombie_children() == 0; }, std::chrono::seconds(10));
  EXPECT_EQ(count_lines(log), 20u);
  // A child that has exited stays a zombie until its parent waits for it, so zero means that each
  // finished opener was reaped.
  EXPECT_EQ(zombie_children(), 0);
  // Shows that the folder arrived as the program's first argument.
  EXPECT_EQ(read_file(log).substr(0, agents_root().string().size()), agents_root().string());
}

}  // namespace
}  // namespace norvelta::skills
