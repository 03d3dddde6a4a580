// Reading, saving and creating local skill documents, and the writability
// rule that guards every change.
#include "skills/local_skills.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "base/paths.h"
#include "base/text.h"
#include "skills/front_matter.h"
#include "skills/local_fixture.h"
#include "support/poll.h"

namespace norvelta::skills {
namespace {

using testing::LocalSkillFixture;
using testing::read_file;
using testing::skill_document;
using testing::write_file;

// Nearly every check compares these texts whole, so a reworded message fails the tests even when
// the behaviour is unchanged. size_rule answers content handed in for a save or a new skill,
// editor_rule a file on disk that is being opened; both put the upper limit at 1048576 bytes.
const std::string size_rule = "SKILL.md must contain 1 to 1048576 bytes";
const std::string editor_rule = "SKILL.md exceeds the 1048576 byte editor limit";
const std::string read_only_outside = "Skills found outside a configured Agent directory are read-only";
const std::string read_only_symlink = "Symlinked Skills are read-only in norvelta";
const std::string not_in_root = "Skill is not inside a writable Agent directory";
// Also handed to lock->take(), which gives back this same text as its error when the lock is
// poisoned.
const std::string lock_unavailable = "local Skill operation lock is unavailable";
// Expected in two races: a read whose file is swapped between the lookup and the open, and the
// later of two saves that passed their checks against the same scan.
const std::string file_changed = "Skill file changed since the last local scan; refresh and try again";

// Whether thread `tid` of this process sleeps in futex() on a word inside
// `object` (size `size`), as a thread waiting for a mutex there does. The
// kernel names the system call a blocked thread is in, with its arguments,
// in /proc/self/task/<tid>/syscall; a thread that runs reads "running".
bool waits_on(pid_t tid, const void* object, std::size_t size) {
  // The line starts with the call number and then its first argument, which for futex() is the
  // address of the word slept on. For a running thread the line has no second field, so the
  // extraction fails and the answer is false.
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number, address;
  if (!(file >> number >> address) || number != std::to_string(SYS_futex)) return false;
  auto word = static_cast<std::uintptr_t>(std::stoull(address, nullptr, 16));
  auto begin = reinterpret_cast<std::uintptr_t>(object);
  // The range is half open: an object at 0x1000 of size 0x28 matches 0x1000 to 0x1027 and not
  // 0x1028. A range is needed because the mutex word may lie at any offset inside the lock object.
  return word >= begin && word < begin + size;
}

// A document of exactly `size` bytes with valid front matter.
std::string padded_document(std::size_t size) {
  // `size` must not be smaller than the document built here: the subtraction below is unsigned and
  // would wrap to a huge count. The padding goes behind the front matter, so it only lengthens the
  // body.
  std::string doc = skill_document("PDF tools", "Reads PDFs", "");
  doc.append(size - doc.size(), 'x');
  return doc;
}

// Looks only at the direct entries of `folder`, which must exist, since the iterator throws
// otherwise. The second prefix also covers the ".norvelta-create-" staging folders that the
// creation race waits for.
std::vector<fs::path> leftovers(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".tmp") || name.starts_with(".norvelta-")) found.push_back(entry.path());
  }
  return found;
}

class LocalSkillsTest : public LocalSkillFixture {};

// Checks both sides of the limit: 0 and 1048576 bytes open, 1048577 bytes do not.
TEST_F(LocalSkillsTest, ReadHonoursTheEditorLimit) {
  fs::path empty = add_skill(agents_root() / "empty", "");
  fs::path exact = add_skill(agents_root() / "exact", padded_document(1048576));
  fs::path over = add_skill(agents_root() / "over", padded_document(1048577));

  auto opened = local_skills::read(home, index, empty.string());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // The lower bound of one byte holds for saving only: an empty file opens and counts as editable,
  // while saving empty content is refused with size_rule.
  EXPECT_EQ(opened->content, "");
  EXPECT_TRUE(opened->editable);

  opened = local_skills::read(home, index, exact.string());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->content.size(), 1048576u);
  EXPECT_EQ(opened->path, exact.string());
  EXPECT_EQ(opened->display_path, "~/.agents/skills/exact/SKILL.md");

  opened = local_skills::read(home, index, over.string());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), editor_rule);
}

TEST_F(LocalSkillsTest, ReadReturnsTheBytesUnchangedAndRefusesNonUtf8) {
  // A byte order mark, CRLF line ends and trailing spaces: a reader that stripped, normalised or
  // trimmed any of them would hand the editor a text that differs from the file.
  std::string content = "\xEF\xBB\xBF---\r\nname: x\r\ndescription: y\r\n---\r\nbody  \r\n";
  fs::path skill = add_skill(agents_root() / "bom", content);
  auto opened = local_skills::read(home, index, skill.string());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->content, content);

  // Comparing the dumped text of ordered objects pins the order of the keys as well as their
  // spelling and values.
  nlohmann::ordered_json json = *opened;
  EXPECT_EQ(json.dump(), nlohmann::ordered_json({{"path", skill.string()},
                                                 {"displayPath", "~/.agents/skills/bom/SKILL.md"},
                                                 {"content", content},
                                                 {"editable", true}})
                             .dump());

  // Rewritten in place (same inode) with bytes that are not UTF-8.
  { std::ofstream(skill, std::ios::binary | std::ios::trunc) << "---\nname: \xFF\n---\n"; }
  // The byte 0xFF occurs nowhere in valid UTF-8. The expected text shows that rewriting the same
  // inode does not count as a changed file, so the read gets as far as checking the content.
  opened = local_skills::read(home, index, skill.string());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "failed to read SKILL.md: stream did not contain valid UTF-8");
}

TEST_F(LocalSkillsTest, ASkillMdSwappedForAFifoDoesNotHang) {
  fs::path skill = add_skill(agents_root() / "fifo");
  // This read makes the index scan while SKILL.md is still a regular file. A first scan that met
  // the FIFO would leave the skill out, and the answer below would be that it was not found.
  ASSERT_TRUE(local_skills::read(home, index, skill.string()).has_value());
  fs::remove(skill);
  ASSERT_EQ(::mkfifo(skill.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears. This test has no writer and
  // no deadline, so a blocking open here would stall the whole run.
  auto opened = local_skills::read(home, index, skill.string());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "Indexed SKILL.md is no longer a file");
}

// The file is exchanged with a FIFO over and over; the regular file keeps
// its inode, so a lookup passes whenever it meets the file. A read whose
// open then meets the FIFO must answer at once instead of waiting for a
// writer that never comes.
TEST_F(LocalSkillsTest, AFifoSwappedInAfterTheLookupDoesNotHang) {
  fs::path skill = add_skill(agents_root() / "fifo");
  // The FIFO sits in the skill's own folder because an exchange works only within one file system
  // and needs both names to exist. The exchange is atomic, so the skill path names either the file
  // or the FIFO at every moment and is never missing.
  fs::path fifo = skill.parent_path() / "swap";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // `stop` goes from the test to the flipper, `done` from the reader to the test; both cross
  // threads and so are atomic.
  std::atomic<bool> stop{false}, done{false};
  std::thread flipper([&] {
    while (!stop) (void)::renameat2(AT_FDCWD, skill.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
  });
  // A plain int is enough: only the reader touches it while the threads run, and the test looks at
  // it after reader.join().
  int swapped_after_lookup = 0;
  std::thread reader([&] {
    // Ends after 20 hits of the race or 20000 reads, whichever comes first.
    for (int i = 0; i < 20000 && swapped_after_lookup < 20; ++i) {
      auto opened = local_skills::read(home, index, skill.string());
      // This text means that the lookup met the regular file and the open did not. Other answers,
      // success included, are legitimate here and are not counted.
      if (!opened && opened.error() == file_changed) ++swapped_after_lookup;
      // A scan that met the FIFO left the skill out: scan again.
      if (!opened && opened.error() == "Skill was not found by the local scanner") index.invalidate();
    }
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The flipper has to end before the rescue below, otherwise the two names could trade places
  // between the opens.
  stop = true;
  flipper.join();
  if (!done) {
    // A read is stuck in open(): a writer lets it go so the test can end.
    for (const auto& path : {skill, fifo}) {
      // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody is reading it, so
      // the rescue cannot hang itself. Which name holds the FIFO depends on how many exchanges
      // ran, hence both are tried; without O_TRUNC the regular file keeps its content.
      int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  reader.join();
  EXPECT_TRUE(done.load()) << "a read waited on the FIFO";
  EXPECT_GT(swapped_after_lookup, 0) << "the swap never fell between the lookup and the open";
}

// The scan reports such a folder by its text form (U+FFFD for the bad
// byte); the index maps that text back to the real bytes, so the document
// opens, while a save is refused before anything is written.
TEST_F(LocalSkillsTest, AFolderNameThatIsNotUtf8OpensButIsNotSaved) {
  std::string content = skill_document("Broken name", "Lives in a folder whose name is not UTF-8");
  fs::path raw = add_skill(agents_root() / "bad\xFFname", content);
  std::string text = base::path_text(raw);
  // Only the bad byte changes: the one byte 0xFF becomes the three bytes EF BF BD, and the rest of
  // the path stays as it was.
  ASSERT_EQ(text, (agents_root() / "bad\xEF\xBF\xBDname" / "SKILL.md").string());

  auto opened = local_skills::read(home, index, text);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->path, text);
  EXPECT_EQ(opened->display_path, "~/.agents/skills/bad\xEF\xBF\xBDname/SKILL.md");
  EXPECT_EQ(opened->content, content);
  // The writability rule itself passes; the folder name is a rule of saving.
  EXPECT_TRUE(opened->editable);
  // dump() throws on a string that is not valid UTF-8, so a raw folder name slipping into either
  // path field would show here.
  EXPECT_NO_THROW((void)nlohmann::ordered_json(*opened).dump());

  auto saved = update_local_skill_blocking(index, home, lock, text, skill_document("New", "New text"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Skill directory name is not valid UTF-8");
  EXPECT_EQ(read_file(raw), content);
  EXPECT_TRUE(leftovers(raw.parent_path()).empty());

  // The raw bytes are not a path the scan reported.
  auto by_bytes = local_skills::read(home, index, raw.string());
  // Lookup goes by the reported text alone: the real path of an existing file is refused when the
  // scan spelled it differently.
  ASSERT_FALSE(by_bytes.has_value());
  EXPECT_EQ(by_bytes.error(), "Skill was not found by the local scanner");
}

// Each case builds one skill and names the text that keeps it read-only.
struct ReadOnlyCase {
  const char* label;
  // Takes the fixture as an argument because the table is built once, before the per-case reset;
  // home and temp are thus read when the case runs. Answers the path of the SKILL.md it made.
  std::function<fs::path(LocalSkillsTest&)> make;
  std::string refusal;
};

TEST_F(LocalSkillsTest, ReadOnlySkillsOpenButRefuseSaves) {
  std::vector<ReadOnlyCase> cases = {
      {"found only by the machine-wide search",
       [](LocalSkillsTest& t) { return t.add_search_only_skill(t.home / "projects" / "tool"); }, read_only_outside},
      {"root reached through a link",
       [](LocalSkillsTest& t) {
         // The skill's path lies below ~/.claude, but the bytes live in elsewhere-claude. The
         // refusal must therefore come from the link on the way, not from where the path seems to
         // be.
         fs::path real = t.temp / "elsewhere-claude";
         fs::create_directories(real / "skills");
         fs::create_directory_symlink(real, t.home / ".claude");
         return t.add_skill(t.home / ".claude" / "skills" / "linked");
       },
       read_only_symlink},
      {"SKILL.md directly in a root",
       [](LocalSkillsTest& t) { return t.add_skill(t.home / ".cursor" / "skills", skill_document("root", "r")); },
       not_in_root},
      {"relative CLAUDE_CONFIG_DIR",
       [](LocalSkillsTest& t) {
         // The skill is put at home/conf/claude/skills/rel, where the relative value would lead if
         // it were joined to the home folder. Being refused as outside shows that no writable root
         // is made from it.
         t.set_env("CLAUDE_CONFIG_DIR", "conf/claude");
         return t.add_search_only_skill(t.home / "conf" / "claude" / "skills" / "rel");
       },
       read_only_outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The framework has already run SetUp once and will run TearDown after the body. Closing first
    // and opening again keeps the calls paired, with the last SetUp left for the framework to
    // close, and each case starts on a fresh fixture.
    TearDown();
    SetUp();
    fs::path skill = c.make(*this);
    std::string before = read_file(skill);

    auto opened = local_skills::read(home, index, skill.string());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // The same rule has to show twice: as a flag when the document is opened and as a refusal when
    // it is saved.
    EXPECT_FALSE(opened->editable);

    auto saved = local_skills::update(home, index, lock, skill.string(), skill_document("x", "y"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), c.refusal);
    EXPECT_EQ(read_file(skill), before);
  }
}

TEST_F(LocalSkillsTest, SkillsTwoFoldersBelowARootAreWritable) {
  // The document lies at root/group/pdf-tools/SKILL.md, so a skill need not be a direct child of
  // the root. The opposite end, a SKILL.md with no folder of its own below the root, is one of the
  // read-only cases.
  fs::path skill = add_skill(agents_root() / "group" / "pdf-tools");
  auto opened = local_skills::read(home, index, skill.string());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(opened->editable);
  auto saved = local_skills::update(home, index, lock, skill.string(), skill_document("PDF", "Reads PDFs"));
  ASSERT_TRUE(saved.has_value()) << saved.error();
}

// The checks of a save in their order: each fixture fails exactly one check
// while also breaking the later ones, so a check out of order shows up as
// the wrong text.
struct SaveCase {
  const char* label;
  std::function<std::string(LocalSkillsTest&)> path;  // builds the skill, answers the path to save
  std::string content;
  std::string expected;
  // Set where the end of the message varies with the YAML error: then `expected` is only the
  // start, and the message must be longer than it.
  bool prefix = false;
};

TEST_F(LocalSkillsTest, SaveChecksRunInOrder) {
  auto pdf = [](LocalSkillsTest& t) { return t.add_skill(t.agents_root() / "pdf-tools").string(); };
  // This body is itself refused, so in the rows about the path, the lookup, writability and the
  // folder name it is the later fault that must stay unmentioned.
  std::string no_front_matter = "# Just a body\n";
  // Two rows show the scheme. "relative/SKILL.md" with empty content breaks the size and the path
  // rule, and the size text must win. In the folder "My Skill" the document also lacks a name, and
  // the folder text must win. A new check needs a row that breaks it together with those behind
  // it.
  std::vector<SaveCase> cases = {
      {"empty content before any lookup", [](LocalSkillsTest&) { return std::string("relative/SKILL.md"); }, "",
       size_rule},
      {"1048577 bytes before any lookup", [](LocalSkillsTest&) { return std::string("/nowhere/SKILL.md"); },
       std::string(1048577, 'x'), size_rule},
      {"relative path", [](LocalSkillsTest&) { return std::string("SKILL.md"); }, no_front_matter,
       "Skill path must be an absolute SKILL.md path"},
      {"path the scan did not report", [](LocalSkillsTest& t) { return (t.home / "x" / "SKILL.md").string(); },
       no_front_matter, "Skill was not found by the local scanner"},
      {"writability before the document",
       [](LocalSkillsTest& t) { return t.add_search_only_skill(t.home / "other" / "tool").string(); }, no_front_matter,
       read_only_outside},
      {"folder name not UTF-8 before the document",
       [](LocalSkillsTest& t) {
         // The path to save must be the text form the scan reports; with the raw bytes the lookup
         // would fail first and the folder name check would never be reached.
         return base::path_text(t.add_skill(t.agents_root() / "bad\xFFname", skill_document("Bad", "d")));
       },
       no_front_matter, "Skill directory name is not valid UTF-8"},
      {"no front matter", pdf, no_front_matter, "SKILL.md must start with YAML frontmatter"},
      {"front matter not closed", pdf, "---\nname: x\n", "SKILL.md frontmatter is not closed"},
      {"front matter not YAML", pdf, "---\nname: [x\n---\n", "SKILL.md frontmatter is invalid: ", true},
      {"duplicate key", pdf, "---\nname: a\nname: b\ndescription: d\n---\n", "SKILL.md frontmatter is invalid: ", true},
      {"folder name before the name",
       [](LocalSkillsTest& t) { return t.add_skill(t.agents_root() / "My Skill").string(); },
       "---\ndescription: d\n---\n", "Skill directory must use portable lowercase kebab-case"},
      {"missing name before the description", pdf, "---\ndescription:\n---\n",
       "Skill name must contain 1 to 128 display characters"},
      {"name with a tab", pdf, "---\nname: \"a\\tb\"\ndescription: d\n---\n",
       "Skill name must contain 1 to 128 display characters"},
      {"1025-character description", pdf, skill_document("PDF", std::string(1025, 'd')),
       "Skill description must contain 1 to 1024 characters"},
      {"white-space description", pdf, skill_document("PDF", "\"   \""),
       "Skill description must contain 1 to 1024 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    std::string path = c.path(*this);
    // Some rows name a path where no file exists; `before` stays empty for them and the comparison
    // at the end is skipped.
    std::string before = fs::exists(path) ? read_file(path) : "";
    auto saved = local_skills::update(home, index, lock, path, c.content);
    ASSERT_FALSE(saved.has_value());
    if (c.prefix) {
      EXPECT_TRUE(saved.error().starts_with(c.expected)) << saved.error();
      // Being longer than the prefix proves that a reason follows the colon.
      EXPECT_GT(saved.error().size(), c.expected.size());
    } else {
      EXPECT_EQ(saved.error(), c.expected);
    }
    if (fs::exists(path)) {
      EXPECT_EQ(read_file(path), before);
    }
  }
}

TEST_F(LocalSkillsTest, APoisonedLockRefusesTheSaveAfterTheChecks) {
  fs::path skill = add_skill(agents_root() / "pdf-tools");
  std::string before = read_file(skill);
  // The path and the document below are both acceptable, so the poisoned lock is the only thing
  // left that can refuse this save.
  lock->poison_for_test();
  auto saved = local_skills::update(home, index, lock, skill.string(), skill_document("PDF", "New"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), lock_unavailable);
  EXPECT_EQ(read_file(skill), before);
  // The lock was released again: taking it does not wait.
  EXPECT_EQ(lock->take(lock_unavailable).error(), lock_unavailable);
}

TEST_F(LocalSkillsTest, SaveReplacesTheFileKeepingItsPermissions) {
  fs::path skill = add_skill(agents_root() / "pdf-tools");
  ASSERT_EQ(::chmod(skill.c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(::stat(skill.c_str(), &before), 0);

  // Exactly the largest size a save accepts; one byte more is refused in the table of save checks.
  std::string content = padded_document(1048576);
  auto saved = update_local_skill_blocking(index, home, lock, skill.string(), content);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->path, skill.string());
  EXPECT_EQ(saved->display_path, "~/.agents/skills/pdf-tools/SKILL.md");
  EXPECT_EQ(read_file(skill), content);

  struct stat after {};
  ASSERT_EQ(::stat(skill.c_str(), &after), 0);
  // st_mode also holds the file type: 0100600 & 07777 leaves 0600, so the comparison covers the
  // permission bits and the set-id and sticky bits only.
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  // A new inode means that the text went into a second file that was then renamed over the first,
  // so a concurrent reader gets the old or the new document whole. Writing in place would keep the
  // inode.
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by one rename";
  EXPECT_TRUE(leftovers(skill.parent_path()).empty());
  // The body dropped the snapshot: the next lookup scans again.
  EXPECT_FALSE(index.cached_scan().has_value());
  EXPECT_TRUE(local_skills::read(home, index, skill.string()).has_value());
}

TEST_F(LocalSkillsTest, AFailedReplaceRemovesItsTemporaryFile) {
  fs::path folder = temp / "replace";
  // The temporary file is already written when the rename fails, so the check for leftovers really
  // tests the clean-up.
  fs::create_directories(folder / "SKILL.md");  // a folder: the rename over it fails
  auto replaced = local_skills::atomic_replace(folder / "SKILL.md", "new");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(), "failed to replace SKILL.md: Is a directory (os error 21)");
  EXPECT_TRUE(leftovers(folder).empty());

  // atomic_replace takes the permissions from the file it replaces, so a missing target is an
  // error and not a way to create one.
  replaced = local_skills::atomic_replace(folder / "missing.md", "x");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(), "failed to inspect SKILL.md permissions: No such file or directory (os error 2)");
}

TEST_F(LocalSkillsTest, TwoSavesAtOnceNeverLoseAnEditSilently) {
  fs::path skill = add_skill(agents_root() / "pdf-tools");
  // Fills the index first, so that both saves below judge the file by one and the same snapshot.
  ASSERT_TRUE(local_skills::read(home, index, skill.string()).has_value());

  // Both saves pass their checks against the same scan while the lock is
  // held, then race for it.
  auto held = lock->take(lock_unavailable);
  ASSERT_TRUE(held);
  // Starting as failures keeps a result that was never assigned from passing as a successful save.
  Result<LocalSkillMutation> first = fail("not run"), second = fail("not run");
  std::atomic<pid_t> thread_a{0}, thread_b{0};
  std::thread a([&] {
    // /proc lists threads by their kernel id, which std::thread does not give out, so each thread
    // reports its own. Zero means that it has not started yet.
    thread_a = ::gettid();
    first = local_skills::update(home, index, lock, skill.string(), skill_document("A", "a"));
  });
  std::thread b([&] {
    thread_b = ::gettid();
    second = local_skills::update(home, index, lock, skill.string(), skill_document("B", "b"));
  });
  // Waits until both threads are seen asleep on the lock instead of sleeping for a guessed time.
  // By then each has passed the checks that come before the lock, so only the check made under the
  // lock can still tell them apart.
  bool both_wait = test_support::poll_until(
      [&] {
        return thread_a && thread_b && waits_on(thread_a, lock.get(), sizeof *lock) &&
               waits_on(thread_b, lock.get(), sizeof *lock);
      },
      std::chrono::seconds(20), std::chrono::milliseconds(1));
  // Released even when the poll timed out, because the joins would otherwise never return. The
  // assertion on both_wait comes after them for a like reason: leaving the test with unjoined
  // threads would end the process.
  held->unlock();
  a.join();
  b.join();

  ASSERT_TRUE(both_wait) << "the saves never both waited for the lock";
  // Two successes would mean that one edit overwrote the other unnoticed, two failures that
  // neither got through.
  ASSERT_NE(first.has_value(), second.has_value()) << "exactly one save may win";
  const auto& loser = first ? second : first;
  // Whichever save gets the lock second finds a file that no longer matches the scan it was
  // checked against.
  EXPECT_EQ(loser.error(), file_changed);
  EXPECT_EQ(read_file(skill), first ? skill_document("A", "a") : skill_document("B", "b"));
}

TEST_F(LocalSkillsTest, CreateWritesTheExactLayoutAndCreatesTheRoot) {
  ASSERT_FALSE(fs::exists(home / ".agents"));
  // All three texts carry white space at their ends. The name becomes "pdf-tools" and the
  // description "Reads PDFs"; the instructions lose the blank lines and the indent and end in
  // exactly one line break.
  auto created = create_local_skill_blocking(index, home, lock, InstallTarget::agents, "  pdf-tools \n", " Reads PDFs ",
                                             "\n  Step one.\n\n");
  ASSERT_TRUE(created.has_value()) << created.error();
  fs::path file = agents_root() / "pdf-tools" / "SKILL.md";
  EXPECT_EQ(created->path, file.string());
  EXPECT_EQ(created->display_path, "~/.agents/skills/pdf-tools/SKILL.md");
  EXPECT_EQ(read_file(file), "---\nname: pdf-tools\ndescription: Reads PDFs\n---\n\nStep one.\n");
  EXPECT_TRUE(leftovers(agents_root()).empty());

  auto block = frontmatter(read_file(file));
  // Both layers must hold a value before the double dereference below.
  ASSERT_TRUE(block.has_value() && block->has_value());
  auto metadata = read_skill_metadata(**block);
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->name, std::optional<std::string>("pdf-tools"));
  EXPECT_EQ(metadata->description, std::optional<std::string>("Reads PDFs"));

  // The new skill is at once a writable, scanned skill.
  auto opened = local_skills::read(home, index, file.string());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(opened->editable);
}

TEST_F(LocalSkillsTest, CreateQuotesADescriptionThatWouldNotReadBack) {
  // Written as it stands, the second line would close the front matter early and "b: c" would fall
  // into the body. Only a quoted or escaped form gives the same three lines back.
  std::string description = "a\n---\nb: c";
  auto created = local_skills::create(home, lock, InstallTarget::agents, "tricky", description, "Body");
  ASSERT_TRUE(created.has_value()) << created.error();
  auto block = frontmatter(read_file(agents_root() / "tricky" / "SKILL.md"));
  ASSERT_TRUE(block.has_value() && block->has_value());
  EXPECT_EQ(read_skill_metadata(**block)->description, std::optional<std::string>(description));
}

// Descriptions are counted in characters, not bytes: 1024 three-byte
// characters pass both on creation and on saving, 1025 do not.
TEST_F(LocalSkillsTest, DescriptionLimitCountsCharacters) {
  // One character of three bytes: the limit is 1024 characters in 3072 bytes, so a count of bytes
  // would refuse a description that must pass.
  std::string wen = "\xE6\x96\x87";
  std::string limit;
  for (int i = 0; i < 1024; ++i) limit += wen;
  std::string over = limit + wen;

  auto created = local_skills::create(home, lock, InstallTarget::agents, "wide", limit, "Body");
  ASSERT_TRUE(created.has_value()) << created.error();
  auto block = frontmatter(read_file(agents_root() / "wide" / "SKILL.md"));
  ASSERT_TRUE(block.has_value() && block->has_value());
  EXPECT_EQ(read_skill_metadata(**block)->description, std::optional<std::string>(limit));
  // Another name than before, so that the refusal cannot come from a skill that already exists.
  auto refused = local_skills::create(home, lock, InstallTarget::agents, "wider", over, "Body");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Skill description must contain 1 to 1024 characters");

  auto saved = local_skills::update(home, index, lock, created->path, skill_document("Wide", over));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Skill description must contain 1 to 1024 characters");
  saved = local_skills::update(home, index, lock, created->path, skill_document("Wide", limit));
  ASSERT_TRUE(saved.has_value()) << saved.error();
}

TEST_F(LocalSkillsTest, CreateUsesTheConfiguredClaudeFolder) {
  set_env("CLAUDE_CONFIG_DIR", (temp / "claude-config").string());
  auto created = local_skills::create(home, lock, InstallTarget::claude, "notes", "Takes notes", "Write.");
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_TRUE(fs::is_regular_file(temp / "claude-config" / "skills" / "notes" / "SKILL.md"));

  // The name "notes" is free to clash with the skill made above, yet the answer must be about the
  // setting: without an absolute folder there is no target to look in.
  set_env("CLAUDE_CONFIG_DIR", "relative/claude");
  created = local_skills::create(home, lock, InstallTarget::claude, "notes", "Takes notes", "Write.");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), "CLAUDE_CONFIG_DIR must be an absolute path");
}

struct CreateCase {
  const char* label;
  std::string name, description, instructions;
  std::string expected;
};

TEST_F(LocalSkillsTest, CreateRefusesBadArguments) {
  // Apart from the fault in its label each row is meant to be acceptable. "con" and "Com1" are
  // Windows device names, which ignore case. The bytes E3 80 80 are the ideographic space U+3000,
  // so white space means more than ASCII. The 1048576 bytes of instructions would fit alone, but
  // the front matter pushes the document over the limit.
  std::vector<CreateCase> cases = {
      {"reserved name", "con", "d", "i", "Skill name is not portable"},
      {"reserved name, other case", "Com1", "d", "i", "Skill name is not portable"},
      {"upper-case letter", "Pdf-tools", "d", "i", "Skill name is not portable"},
      {"double hyphen", "pdf--tools", "d", "i", "Skill name is not portable"},
      {"white-space description", "pdf-tools", " \t\n", "i", "Skill description must contain 1 to 1024 characters"},
      {"1025-character description", "pdf-tools", std::string(1025, 'd'), "i",
       "Skill description must contain 1 to 1024 characters"},
      {"white-space instructions", "pdf-tools", "d", " \n\t\xE3\x80\x80 ", "Skill instructions cannot be empty"},
      {"document over the limit", "pdf-tools", "d", std::string(1048576, 'i'), size_rule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto created = local_skills::create(home, lock, InstallTarget::agents, c.name, c.description, c.instructions);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), c.expected);
  }
  // One look after the loop covers all rows, since nothing is reset between them.
  EXPECT_FALSE(fs::exists(home / ".agents")) << "nothing is created before the checks pass";
}

TEST_F(LocalSkillsTest, CreateNeverReplacesAnExistingEntry) {
  ASSERT_TRUE(local_skills::create(home, lock, InstallTarget::agents, "pdf-tools", "First", "One.").has_value());
  std::string first = read_file(agents_root() / "pdf-tools" / "SKILL.md");
  // The spaces are trimmed before the check for an existing skill, so they cannot be used to get a
  // second one.
  auto again = local_skills::create(home, lock, InstallTarget::agents, " pdf-tools ", "Second", "Two.");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "A local Skill named pdf-tools already exists in this target");
  EXPECT_EQ(read_file(agents_root() / "pdf-tools" / "SKILL.md"), first);

  // An existence test that follows links calls a dangling link absent. The entry itself has to be
  // looked at, or the name would seem free.
  fs::create_symlink(temp / "nowhere", agents_root() / "ghost");
  auto dangling = local_skills::create(home, lock, InstallTarget::agents, "ghost", "d", "i");
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error(), "A local Skill named ghost already exists in this target");
  EXPECT_FALSE(fs::exists(temp / "nowhere"));
  EXPECT_TRUE(leftovers(agents_root()).empty());
}

// Another program creates a folder of the same name while the new skill is
// being staged (after the existence check): the final rename must not
// replace it. A watcher makes the folder the moment the staging folder
// appears; a large document keeps the staging step long enough for it.
TEST_F(LocalSkillsTest, CreateNeverReplacesAFolderThatAppearsMeanwhile) {
  // A watch needs an existing folder, so the root cannot be left for create() to make.
  fs::create_directories(agents_root());
  bool intruder_won = false;
  // Tries again only while create() keeps winning. Each round uses a new name, because the folder
  // left by the round before would be caught by the existence check.
  for (int attempt = 0; attempt < 5 && !intruder_won; ++attempt) {
    SCOPED_TRACE(attempt);
    std::string name = "race-" + std::to_string(attempt);
    fs::path intruder = agents_root() / name;
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // Set before create() starts, so the event for the staging folder cannot be missed.
    ASSERT_GE(::inotify_add_watch(watch, agents_root().c_str(), IN_CREATE), 0);
    std::thread watcher([&] {
      // The events are read by casting into this buffer, which therefore needs their alignment.
      alignas(inotify_event) char buffer[4096];
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{watch, POLLIN, 0};
        // Waking every 100 ms lets the loop see its deadline, so the thread ends even if no
        // staging folder ever appears.
        if (::poll(&pfd, 1, 100) <= 0) continue;
        ssize_t n = ::read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
          auto* event = reinterpret_cast<inotify_event*>(buffer + at);
          if (event->len > 0 && std::string_view(event->name).starts_with(".norvelta-create-")) {
            // mkdir() fails if the finished skill already has the name; then nothing is written
            // into it.
            if (::mkdir(intruder.c_str(), 0755) == 0) write_file(intruder / "mine.txt", "keep");
            return;
          }
          // Records vary in length: a 16-byte header with a name field of 32 bytes puts the next
          // one 48 bytes on.
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    });
    // Large, but with its front matter still below 1048576 bytes, so the size rule does not end
    // the attempt early.
    auto created = local_skills::create(home, lock, InstallTarget::agents, name, "d", std::string(1000000, 'i'));
    // The watcher must be done before the folder is inspected, since mine.txt may still be on its
    // way, and before its descriptor is closed.
    watcher.join();
    ::close(watch);

    if (created) {
      // The rename came first: the intruder found the name taken.
      EXPECT_FALSE(fs::exists(intruder / "mine.txt"));
      EXPECT_TRUE(fs::is_regular_file(intruder / "SKILL.md"));
    } else {
      intruder_won = true;
      // A plain rename may replace an empty folder, and the intruder's is empty until mine.txt
      // arrives. "File exists" shows that the rename itself refuses any taken name.
      EXPECT_EQ(created.error(), "failed to activate the new Skill: File exists (os error 17)");
      EXPECT_EQ(read_file(intruder / "mine.txt"), "keep");
      EXPECT_FALSE(fs::exists(intruder / "SKILL.md"));
    }
    // Holds for both outcomes: the staging folder was either renamed into place or removed.
    EXPECT_TRUE(leftovers(agents_root()).empty());
  }
  EXPECT_TRUE(intruder_won) << "the watcher never got in between; the race was not exercised";
}

TEST_F(LocalSkillsTest, CreateRefusesALinkedRootAndAPoisonedLock) {
  fs::create_directories(temp / "real-agents");
  // The link leads to a real folder, so writing through it would work; the refusal is a rule and
  // not a failed file operation.
  fs::create_directory_symlink(temp / "real-agents", home / ".agents");
  auto created = local_skills::create(home, lock, InstallTarget::agents, "pdf-tools", "d", "i");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), "Skill configuration directory cannot be a symbolic link");

  // Removes the link alone, not its target, so that the next refusal can only come from the lock.
  fs::remove(home / ".agents");
  lock->poison_for_test();
  created = local_skills::create(home, lock, InstallTarget::agents, "pdf-tools", "d", "i");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), lock_unavailable);
  // The lock is asked before the root is made, so a refusal leaves no empty folders behind.
  EXPECT_FALSE(fs::exists(home / ".agents"));
}

}  // namespace
}  // namespace norvelta::skills
