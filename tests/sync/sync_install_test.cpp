#include "sync/sync_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "skills/install.h"
#include "support/files.h"
#include "support/injecting_fs.h"
#include "support/mount.h"
#include "support/ordinary_user.h"
#include "support/temp_dir.h"
#include "sync/sync_journal.h"
#include "sync/sync_recovery.h"

namespace norvelta::sync {
namespace {

namespace fs = std::filesystem;
using test_support::InjectingFs;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

using Files = std::map<std::string, std::string>;

// The crash tests run thousands of short install sequences; on a memory
// file system they take a fraction of the time. Set before any test runs.
const bool kUseMemoryTemp = [] {
  if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();

// Flushes are counted but skipped: these tests run thousands of install
// sequences and check the order of operations, not the disk's cache.
InjectingFs& quick_fs() {
  static InjectingFs* fs = [] {
    auto* made = new InjectingFs;
    made->real_flush = false;
    return made;
  }();
  return *fs;
}

template <class R>
std::string err(const R& result) {
  return result ? std::string() : result.error().text();
}

skills::ValidatedPackage package(const Files& files, std::string name = "demo",
                                 InstallTarget target = InstallTarget::claude) {
  skills::ValidatedPackage out;
  out.name = std::move(name);
  out.install_target = target;
  for (const auto& [path, bytes] : files) out.files.push_back({path, bytes});
  skills::sort_package_files(out.files);
  out.digest = skills::package_hash(out.files);
  return out;
}

std::optional<Files> read_tree(const fs::path& folder) {
  if (!fs::exists(fs::symlink_status(folder))) return std::nullopt;
  Files files;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) files[fs::relative(e.path(), folder).generic_string()] = read_file(e.path());
  return files;
}

void write_tree(const fs::path& folder, const Files& files) {
  for (const auto& [path, bytes] : files) {
    fs::create_directories((folder / path).parent_path());
    write_file(folder / path, bytes);
  }
}

std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> names;
  if (!fs::exists(root)) return names;
  for (const auto& e : fs::directory_iterator(root))
    if (e.path().filename().string().find(".sync-") != std::string::npos) names.push_back(e.path().filename());
  return names;
}

const Files kOld = {{"SKILL.md", "---\nname: demo\n---\nold\n"}, {"notes/a.txt", "old notes"}};
const Files kNew = {{"SKILL.md", "---\nname: demo\n---\nnew\n"}, {"notes/b.txt", "new notes"}, {"c.txt", "c"}};

struct World {
  TempDir dir;
  fs::path root = dir.path / "skills";
  fs::path app = dir.path / "app";
  fs::path target = root / "demo";
  LocalSyncState state;

  explicit World(std::optional<Files> existing = std::nullopt, bool managed = false) {
    state.device_key = "device-test";
    if (existing) write_tree(target, *existing);
    if (existing && managed) state.managed["demo"] = {package(*existing).digest, 1, InstallTarget::claude};
    EXPECT_TRUE(save_sync_state(quick_fs(), app, state));
  }
  LocalSyncState saved() const { return load_sync_state(quick_fs(), app).value(); }
};

TEST(SyncInstall, FirstInstallWritesJournalPhasesAndCommits) {
  World w;
  InjectingFs watching;
  watching.real_flush = false;
  std::vector<std::string> phases;
  watching.hook = [&](const std::string& op, const std::string& name) {
    if (op.starts_with("rename") && name.ends_with(".sync-journal-next"))
      phases.push_back(std::string(journal_phase_name(decode_sync_journal(read_file(name)).value().phase)));
    return 0;
  };
  auto pkg = package(kNew);
  auto result = apply_synced_package(watching, w.root, w.app, pkg, 4, w.state);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_EQ(phases, (std::vector<std::string>{"staging", "prepared", "activated"}));
  EXPECT_EQ(read_tree(w.target), kNew);
  ManagedSkill expected{pkg.digest, 4, InstallTarget::claude};
  EXPECT_EQ(w.state.managed.at("demo"), expected);
  EXPECT_EQ(w.saved().managed.at("demo"), expected);
  EXPECT_TRUE(leftovers(w.root).empty());

  // A replacement of the managed copy goes through "backedUp".
  phases.clear();
  auto next = package(kOld);
  ASSERT_TRUE(apply_synced_package(watching, w.root, w.app, next, 5, w.state));
  EXPECT_EQ(phases, (std::vector<std::string>{"staging", "prepared", "backedUp", "activated"}));
  EXPECT_EQ(read_tree(w.target), kOld);
  EXPECT_TRUE(leftovers(w.root).empty());

  // On a file system that cannot swap two names, later phases are renamed
  // over the journal instead.
  phases.clear();
  watching.hook = [&](const std::string& op, const std::string& name) {
    if (op == "rename_exchange") return EINVAL;
    if (op.starts_with("rename") && name.ends_with(".sync-journal-next"))
      phases.push_back(std::string(journal_phase_name(decode_sync_journal(read_file(name)).value().phase)));
    return 0;
  };
  ASSERT_TRUE(apply_synced_package(watching, w.root, w.app, pkg, 6, w.state));
  EXPECT_EQ(phases, (std::vector<std::string>{"staging", "prepared", "backedUp", "activated"}));
  EXPECT_EQ(read_tree(w.target), kNew);
  EXPECT_TRUE(leftovers(w.root).empty());
}

TEST(SyncInstall, DecisionTable) {
  const Files edited = {{"SKILL.md", "---\nname: demo\n---\nedited\n"}};
  struct Case {
    const char* label;
    std::optional<Files> local;
    std::optional<ManagedSkill> managed;
    std::string outcome;  // "unchanged", "installed" or an error text
  } cases[] = {
      {"absent", {}, {}, "installed"},
      {"managed untouched, same package", kNew, ManagedSkill{package(kNew).digest, 1, InstallTarget::claude},
       "unchanged"},
      {"managed untouched, new package", kOld, ManagedSkill{package(kOld).digest, 1, InstallTarget::claude},
       "installed"},
      {"managed edited", edited, ManagedSkill{package(kOld).digest, 1, InstallTarget::claude},
       "local changes conflict with the synced Skill: demo"},
      {"unmanaged equal", kNew, {}, "unchanged"},
      {"unmanaged different", kOld, {}, "local Skill conflicts with the remote Skill: demo"},
      {"managed for another target counts as unmanaged", kOld,
       ManagedSkill{package(kOld).digest, 1, InstallTarget::agents},
       "local Skill conflicts with the remote Skill: demo"},
  };
  for (const auto& c : cases) {
    World w(c.local);
    if (c.managed) w.state.managed["demo"] = *c.managed;
    LocalSyncState before = w.state;
    auto result = apply_synced_package(quick_fs(), w.root, w.app, package(kNew), 9, w.state);
    if (c.outcome == "unchanged" || c.outcome == "installed") {
      ASSERT_TRUE(result) << c.label << ": " << result.error();
      EXPECT_EQ(*result, c.outcome == "unchanged") << c.label;
      EXPECT_EQ(read_tree(w.target), kNew) << c.label;
      EXPECT_EQ(w.saved().managed.at("demo").revision, 9u) << c.label;
    } else {
      EXPECT_EQ(err(result), c.outcome) << c.label;
      EXPECT_EQ(read_tree(w.target), c.local) << c.label;
      EXPECT_EQ(w.state, before) << c.label;
    }
    EXPECT_TRUE(leftovers(w.root).empty()) << c.label;
  }
}

TEST(SyncInstall, RefusesTargetsAndLeftoversItDoesNotOwn) {
  auto pkg = package(kNew);
  {
    World w;
    write_tree(w.dir.path / "elsewhere", kNew);
    fs::create_directories(w.root);
    fs::create_directory_symlink(w.dir.path / "elsewhere", w.target);
    EXPECT_EQ(err(apply_synced_package(quick_fs(), w.root, w.app, pkg, 1, w.state)),
              "managed Skill target is not a real directory: demo");
  }
  for (const char* leftover : {".norvelta-demo.sync-staging", ".norvelta-demo.sync-backup"}) {
    World w(kOld);
    write_tree(w.root / leftover, kOld);
    EXPECT_EQ(err(apply_synced_package(quick_fs(), w.root, w.app, pkg, 1, w.state)),
              "unowned sync transaction files exist for Skill: demo");
    EXPECT_EQ(read_tree(w.root / leftover), kOld);
    EXPECT_EQ(read_tree(w.target), kOld);
  }
}

TEST(SyncInstall, JournalIsReadStrictlyAndLeftAloneWhenInvalid) {
  auto pkg = package(kNew);
  SyncJournal good{"demo", pkg.digest, 3, InstallTarget::claude, SyncJournalPhase::staging};
  std::string encoded = encode_sync_journal(good);
  EXPECT_EQ(encoded, "{\"skillKey\":\"demo\",\"desiredSha256\":\"" + pkg.digest +
                         "\",\"desiredRevision\":3,\"installTarget\":\"claude\",\"phase\":\"staging\"}");
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {encoded, true},
      {encoded + std::string(4096 - encoded.size(), ' '), true},
      {encoded + std::string(4097 - encoded.size(), ' '), false},
      {"[\"demo\",\"" + pkg.digest + "\",3,{\"claude\":null},{\"prepared\":null}]", true},
      {encoded.substr(0, encoded.size() / 2), false},  // a partly written journal
      {"", false},
      {std::string(encoded).insert(1, "\"x\":1,"), false},
      {std::string(encoded).replace(encoded.find("staging"), 7, "moving"), false},
      {std::string(encoded).replace(encoded.find("\"demo\""), 6, "\"other\""), false},
      {std::string(encoded).replace(encoded.find("claude"), 6, "agents"), false},
      {std::string(encoded).replace(encoded.find(":3,"), 3, ":0,"), false},
      {std::string(encoded).replace(encoded.find("\"staging\""), 9, "{\"staging\":null}"), true},
      {std::string(encoded).replace(encoded.find("\"claude\""), 8, "{\"claude\":null}"), true},
      {std::string(encoded).replace(encoded.find("\"claude\""), 8, "{\"claude\":1}"), false},
      {std::string(encoded).replace(encoded.find(":3,"), 3, ":3.0,"), false},
      {std::string(encoded).insert(1, "\"phase\":\"staging\","), false},  // a repeated key
      {std::string(encoded).replace(encoded.find(",\"phase\""), 18, ""), false},  // a missing key
      {"[\"demo\",\"" + pkg.digest + "\",3,\"claude\"]", false},
  };
  for (const auto& c : cases) {
    World w(kOld, true);
    auto paths = sync_install_paths(w.root, "demo");
    write_file(paths.journal, c.bytes);
    auto result = apply_synced_package(quick_fs(), w.root, w.app, pkg, 3, w.state);
    if (c.valid) {
      EXPECT_TRUE(result) << c.bytes << ": " << err(result);
      EXPECT_TRUE(leftovers(w.root).empty());
    } else {
      EXPECT_EQ(err(result), "sync journal is invalid") << c.bytes;
      EXPECT_EQ(read_file(paths.journal), c.bytes);
      EXPECT_EQ(read_tree(w.target), kOld);
    }
  }
  World w(kOld, true);
  auto paths = sync_install_paths(w.root, "demo");
  write_file(w.dir.path / "journal", encoded);
  fs::create_symlink(w.dir.path / "journal", paths.journal);
  EXPECT_EQ(err(apply_synced_package(quick_fs(), w.root, w.app, pkg, 3, w.state)), "sync journal is invalid");
}

// A rollback never removes a previous copy: with no backup, a target is
// removed only when it holds the journal's desired package.
TEST(SyncInstall, RollbackKeepsAPreviousCopy) {
  auto pkg = package(kNew);
  for (SyncJournalPhase phase : {SyncJournalPhase::staging, SyncJournalPhase::prepared, SyncJournalPhase::activated}) {
    World w(kOld, true);
    auto paths = sync_install_paths(w.root, "demo");
    write_file(paths.journal, encode_sync_journal({"demo", pkg.digest, 3, InstallTarget::claude, phase}));
    ASSERT_TRUE(recover_sync_install(quick_fs(), paths, pkg, w.state));
    EXPECT_EQ(read_tree(w.target), kOld) << journal_phase_name(phase);
    EXPECT_TRUE(leftovers(w.root).empty());
  }
}

TEST(SyncInstall, FailedSaveRollsBackAndFailedCleanupStillCounts) {
  auto pkg = package(kNew);
  {
    World w(kOld, true);
    LocalSyncState before = w.state;
    InjectingFs failing;
    failing.real_flush = false;
    failing.hook = [](const std::string& op, const std::string& name) {
      return op == "create_new" && name.ends_with("sync-state.next") ? EACCES : 0;
    };
    auto result = apply_synced_package(failing, w.root, w.app, pkg, 3, w.state);
    EXPECT_EQ(err(result).rfind("failed to create next sync state: ", 0), 0u) << err(result);
    EXPECT_EQ(w.state, before);
    EXPECT_EQ(read_tree(w.target), kOld);
    EXPECT_TRUE(leftovers(w.root).empty());
  }
  {
    World w(kOld, true);
    InjectingFs failing;
    failing.real_flush = false;
    failing.hook = [](const std::string& op, const std::string& name) {
      return op == "unlink" && name.ends_with(".sync-journal") ? EACCES : 0;
    };
    auto result = apply_synced_package(failing, w.root, w.app, pkg, 3, w.state);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
    EXPECT_FALSE(leftovers(w.root).empty());
    // The next apply finishes the clean-up and finds the package in place.
    EXPECT_EQ(apply_synced_package(quick_fs(), w.root, w.app, pkg, 3, w.state), true);
    EXPECT_TRUE(leftovers(w.root).empty());
  }
}

// A committed install whose backup cannot be removed (a folder in it that
// refuses removal, say): the install counts, and later applies of the skill
// go on while it is found unchanged at its managed entry, retrying the
// clean-up each time. A new transaction would need the names the leftovers
// hold, so a different package or revision waits for the clean-up.
TEST(SyncInstall, UnremovableBackupOfACommittedInstallDoesNotStopLaterApplies) {
  auto pkg = package(kNew);
  World w(kOld, true);
  auto paths = sync_install_paths(w.root, "demo");
  InjectingFs stuck;
  stuck.real_flush = false;
  stuck.hook = [](const std::string& op, const std::string& name) {
    return op == "remove_dir" && name.ends_with(".sync-backup") ? EACCES : 0;
  };
  EXPECT_EQ(apply_synced_package(stuck, w.root, w.app, pkg, 3, w.state), false);
  ASSERT_TRUE(fs::exists(paths.backup));
  ASSERT_TRUE(fs::exists(paths.journal));

  testing::internal::CaptureStderr();
  auto again = apply_synced_package(stuck, w.root, w.app, pkg, 3, w.state);
  std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(again, true) << err(again);
  EXPECT_NE(warnings.find("[norvelta] synced Skill committed but cleanup is pending: "), std::string::npos) << warnings;
  EXPECT_TRUE(fs::exists(paths.backup));

  const ManagedSkill committed{pkg.digest, 3, InstallTarget::claude};
  const struct {
    const char* label;
    skills::ValidatedPackage package;
  } later[] = {{"new revision", pkg}, {"new package", package(kOld)}};
  for (const auto& [label, other] : later) {
    auto waiting = apply_synced_package(stuck, w.root, w.app, other, 4, w.state);
    EXPECT_EQ(err(waiting).rfind("failed to finish sync transaction: ", 0), 0u) << label << ": " << err(waiting);
    EXPECT_EQ(read_tree(w.target), kNew) << label;
    EXPECT_EQ(w.saved().managed.at("demo"), committed) << label;
  }

  // Once the backup can go, the next apply finishes the clean-up.
  EXPECT_EQ(apply_synced_package(quick_fs(), w.root, w.app, pkg, 3, w.state), true);
  EXPECT_TRUE(leftovers(w.root).empty());
}

const std::string kUserWords = "---\nname: demo\n---\nmy own words\n";

// What the person leaves in a target after a crash: an edit of the copy
// that is there, or a folder of their own where there is none.
Files edit_target(const fs::path& target) {
  Files edited = read_tree(target).value_or(Files{});
  edited["SKILL.md"] = kUserWords;
  write_tree(target, edited);
  return edited;
}

// A program that opens a skill's SKILL.md for appending at one moment of a
// sync and writes through the open file at a later one, as an agent that
// keeps its skill file open, or an editor that saves into the file it has
// open, does. The write reaches the file wherever it has been moved since.
class OpenFileWriter {
 public:
  explicit OpenFileWriter(fs::path folder) : folder_(std::move(folder)) {}
  ~OpenFileWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool opened() const { return fd_ >= 0; }
  bool wrote() const { return wrote_; }
  void open() {
    expected_ = read_tree(folder_).value_or(Files{});
    fd_ = ::open((folder_ / "SKILL.md").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << folder_;
  }
  // Appends a line; answers the folder as the person expects to find it.
  Files write() {
    const std::string line = "appended through the open file\n";
    EXPECT_EQ(::write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    expected_["SKILL.md"] += line;
    wrote_ = true;
    return expected_;
  }

 private:
  fs::path folder_;
  int fd_ = -1;
  bool wrote_ = false;
  Files expected_;
};

// A moment of a sync: its `nth` operation `op` on an entry whose name ends
// in `name_end`.
struct Moment {
  const char* op = nullptr;
  const char* name_end = nullptr;
  int nth = 1;
};

// The hook of an InjectingFs that stands for the person during a sync: at
// the moment `edit` it saves an edit of `folder` through its path, or, with
// a `write` moment, opens its SKILL.md there and writes through that file
// at the first operation after the `write` moment. `edited` receives what
// the folder then holds.
std::function<int(const std::string&, const std::string&)> person_editing(const fs::path& folder, Moment edit,
                                                                          Moment write, std::optional<Files>& edited) {
  auto writer = std::make_shared<OpenFileWriter>(folder);
  auto seen = std::make_shared<std::pair<int, int>>(0, 0);  // matches of `edit`, of `write`
  auto write_due = std::make_shared<bool>(false);
  return [=, &edited](const std::string& op, const std::string& name) {
    if (*write_due && !writer->wrote()) edited = writer->write();
    if (!edited && !writer->opened() && op == edit.op && name.ends_with(edit.name_end) && ++seen->first == edit.nth) {
      if (write.op)
        writer->open();
      else
        edited = edit_target(folder);
    }
    if (write.op && writer->opened() && op == write.op && name.ends_with(write.name_end) && ++seen->second == write.nth)
      *write_due = true;
    return 0;
  };
}

// A backup that nothing can remove (an immutable file in it): the sync
// stops on it once the skill changes, and the text names the hidden
// leftover, so that the person can find and clear it.
TEST(SyncInstall, AnUnremovableLeftoverIsNamedInTheStop) {
  auto pkg = package(kNew);
  World w(kOld, true);
  auto paths = sync_install_paths(w.root, "demo");
  InjectingFs immutable;
  immutable.real_flush = false;
  immutable.hook = [](const std::string& op, const std::string& name) {
    return (op == "unlink" || op == "remove_dir") && name.ends_with(".sync-backup") ? EPERM : 0;
  };
  EXPECT_EQ(apply_synced_package(immutable, w.root, w.app, pkg, 3, w.state), false);
  ASSERT_TRUE(fs::exists(paths.backup));
  auto stopped = apply_synced_package(immutable, w.root, w.app, package(kOld), 4, w.state);
  EXPECT_EQ(err(stopped), "failed to finish sync transaction: could not remove " + paths.backup.string() + ": " +
                              base::os_error_text(EPERM));
  EXPECT_EQ(read_tree(w.target), kNew);
  EXPECT_EQ(w.saved().managed.at("demo"), (ManagedSkill{pkg.digest, 3, InstallTarget::claude}));
}

// A committed install whose leftovers are still there (its clean-up failed,
// or the process died between the state save and the clean-up), then the
// person moves the skill to the Trash or deletes it: the next apply
// finishes the clean-up and installs into the empty slot.
TEST(SyncInstall, ASkillRemovedBeforeItsCleanUpDoesNotJamLaterApplies) {
  auto pkg = package(kNew);
  const struct {
    const char* label;
    bool crash_after_save;
    bool trash;
  } cases[] = {{"clean-up failed, then trashed", false, true}, {"died after the save, then deleted", true, false}};
  for (const auto& c : cases) {
    World w(kOld, true);
    auto paths = sync_install_paths(w.root, "demo");
    InjectingFs failing;
    failing.real_flush = false;
    bool saved = false;
    failing.hook = [&](const std::string& op, const std::string& name) {
      if (c.crash_after_save) {
        if (saved) return EIO;
        saved = op == "rename" && name.ends_with("sync-state.next");
        return 0;
      }
      return op == "unlink" && name.ends_with(".sync-journal") ? EACCES : 0;
    };
    LocalSyncState state = w.saved();
    (void)apply_synced_package(failing, w.root, w.app, pkg, 3, state);
    state = w.saved();
    ASSERT_EQ(state.managed.at("demo").sha256, pkg.digest) << c.label;
    ASSERT_TRUE(fs::exists(paths.journal)) << c.label;
    if (c.trash) {
      fs::create_directories(w.dir.path / "Trash");
      fs::rename(w.target, w.dir.path / "Trash" / "demo");
    } else {
      fs::remove_all(w.target);
    }
    auto next = package(kOld);
    auto again = apply_synced_package(quick_fs(), w.root, w.app, next, 4, state);
    ASSERT_TRUE(again) << c.label << ": " << again.error();
    EXPECT_FALSE(*again) << c.label;
    EXPECT_EQ(read_tree(w.target), kOld) << c.label;
    EXPECT_EQ(w.saved().managed.at("demo"), (ManagedSkill{next.digest, 4, InstallTarget::claude})) << c.label;
    EXPECT_TRUE(leftovers(w.root).empty()) << c.label << ": " << ::testing::PrintToString(leftovers(w.root));
  }
}

// Edits saved into a skill folder while its install runs, at each moment
// between the decision to replace the folder and the move of the folder
// aside: the edit is kept in place and the install stops with the
// conflict, leaving the managed entry as it was. A folder that appears
// where there was none is kept the same way. So is a write through a file
// opened before the folder moved aside, made after the new copy took its
// place: it lands in the backup, which the commit would delete.
TEST(SyncInstall, AnEditSavedWhileTheInstallRunsIsKept) {
  const struct {
    const char* label;
    bool existing;
    Moment edit;
    const char* error;
    Moment write = {};
  } cases[] = {
      {"after the first journal",
       true,
       {"rename_noreplace", ".sync-journal-next"},
       "local changes conflict with the synced Skill: demo"},
      {"while the staging folder is written",
       true,
       {"make_dir", ".sync-staging"},
       "local changes conflict with the synced Skill: demo"},
      {"just before the folder moves aside",
       true,
       {"rename", "/demo"},
       "local changes conflict with the synced Skill: demo"},
      {"a new folder while the staging folder is written",
       false,
       {"make_dir", ".sync-staging"},
       "local Skill conflicts with the remote Skill: demo"},
      {"through a file opened with the staging folder, after the new copy took its place",
       true,
       {"make_dir", ".sync-staging"},
       "local changes conflict with the synced Skill: demo",
       {"rename", ".sync-staging"}},
  };
  for (const auto& c : cases) {
    World w(c.existing ? std::optional<Files>(kOld) : std::nullopt, c.existing);
    InjectingFs editing;
    editing.real_flush = false;
    std::optional<Files> edited;
    editing.hook = person_editing(w.target, c.edit, c.write, edited);
    LocalSyncState state = w.saved();
    const LocalSyncState before = state;
    auto result = apply_synced_package(editing, w.root, w.app, package(kNew), 3, state);
    ASSERT_TRUE(edited) << c.label;
    EXPECT_EQ(err(result), c.error) << c.label;
    EXPECT_EQ(read_tree(w.target), edited) << c.label;
    EXPECT_EQ(state, before) << c.label;
    EXPECT_EQ(w.saved(), before) << c.label;
    EXPECT_TRUE(leftovers(w.root).empty()) << c.label << ": " << ::testing::PrintToString(leftovers(w.root));
  }
}

// The clean-up of a finished transaction never enters a file system
// mounted inside the replaced copy, nor a folder of the same file system
// bind-mounted there (a person's project shown inside the skill): it
// stops, names the mount point and leaves the mount whole; once it is
// unmounted the clean-up completes.
TEST(SyncInstall, CleanupNeverEntersAMountedFileSystem) {
  for (bool bind : {false, true}) {
    SCOPED_TRACE(bind ? "a bind mount of the same file system" : "another file system");
    World w(kNew, true);
    auto paths = sync_install_paths(w.root, "demo");
    const fs::path project = w.dir.path / "project";
    write_tree(paths.backup, kOld);
    std::optional<test_support::ScopedMount> mount;
    if (bind) {
      mount.emplace(paths.backup / "notes" / "mnt", "keep", "precious", project);
    } else {
      mount.emplace(paths.backup / "notes" / "mnt", "keep", "precious");
    }
    if (!mount->mounted()) GTEST_SKIP() << mount->why_not();
    auto done = commit_pending_sync(quick_fs(), paths);
    EXPECT_EQ(err(done),
              "cannot remove " + (paths.backup / "notes" / "mnt").string() + ": another file system is mounted there");
    EXPECT_TRUE(mount->holds("keep", "precious"));
    if (bind) EXPECT_EQ(read_file(project / "keep"), "precious");
    mount->unmount();
    EXPECT_TRUE(commit_pending_sync(quick_fs(), paths));
    EXPECT_TRUE(leftovers(w.root).empty());
    EXPECT_EQ(read_tree(w.target), kNew);
    if (bind) EXPECT_EQ(read_file(project / "keep"), "precious");
  }
}

// What the person's own permissions refuse, met as an ordinary user (root
// passes every check): a folder the person made read-only inside a skill
// jams neither two replacements of a local skill nor the next two
// revisions of a synced one, and a file the person may not read is named
// when the skill has to be read.
TEST(SyncInstall, ReadOnlyFoldersAndUnreadableFilesOfThePerson) {
  struct Case {
    const char* label;
    const char* entry;  // below the skill folder; "" for the folder itself
    mode_t mode;
    bool synced;        // replaced by sync revisions, else by local installs
    const char* error;  // of the first step; nullptr: both steps succeed
  } cases[] = {
      {"read-only folder in a local skill", "notes", 0555, false, nullptr},
      {"read-only local skill folder", "", 0555, false, nullptr},
      {"unreadable file in a local skill", "notes/a.txt", 0000, false, nullptr},
      {"read-only folder in a synced skill", "notes", 0555, true, nullptr},
      {"read-only synced skill folder", "", 0555, true, nullptr},
      {"unreadable file in a synced skill", "notes/a.txt", 0000, true,
       "failed to read Skill file: Permission denied (os error 13) at path "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    World w(kOld, true);
    test_support::OrdinaryUser user(w.dir.path);
    if (!user.ready()) GTEST_SKIP() << user.why_not();
    const fs::path entry = c.entry[0] ? w.target / c.entry : w.target;
    ASSERT_EQ(::chmod(entry.c_str(), c.mode), 0) << std::strerror(errno);

    const struct {
      const Files& files;
      std::uint64_t revision;
    } steps[] = {{kNew, 2}, {kOld, 3}};
    for (const auto& step : steps) {
      SCOPED_TRACE(step.revision);
      testing::internal::CaptureStderr();
      std::string error;
      if (c.synced) {
        error = err(apply_synced_package(quick_fs(), w.root, w.app, package(step.files), step.revision, w.state));
      } else {
        error = err(skills::install_package_with_overwrite(w.root, package(step.files), true));
      }
      std::string warnings = testing::internal::GetCapturedStderr();
      if (c.error) {
        EXPECT_EQ(error, c.error + entry.string());
        break;
      }
      EXPECT_EQ(error, "");
      EXPECT_EQ(warnings, "");
      EXPECT_EQ(read_tree(w.target), step.files);
      EXPECT_EQ(test_support::names_starting_with(w.root, ".norvelta-"), std::vector<std::string>{});
    }
    user.restore();
    // The skill that could not be read is as it was.
    if (c.error) {
      ASSERT_EQ(::chmod(entry.c_str(), 0644), 0);
      EXPECT_EQ(read_tree(w.target), kOld);
    }
    EXPECT_EQ(leftovers(w.root), std::vector<std::string>{});
  }
}

struct Scenario {
  const char* label;
  std::optional<Files> existing;
  bool managed;
};

const Scenario kScenarios[] = {
    {"first install", std::nullopt, false},
    {"managed replacement", kOld, true},
    {"unchanged", kNew, true},
};

// Runs one apply of kNew (revision 7) through `fsys` in a fresh world.
std::size_t crash_apply(World& w, std::size_t crash_at) {
  InjectingFs crashing;
  crashing.real_flush = false;
  crashing.crash_at = crash_at;
  LocalSyncState state = w.saved();
  (void)apply_synced_package(crashing, w.root, w.app, package(kNew), 7, state);
  return crashing.crashed() ? crashing.operations() : 0;
}

void expect_settled(World& w, const Scenario& s, const std::string& where) {
  LocalSyncState state = w.saved();
  auto paths = sync_install_paths(w.root, "demo");
  // Recovery alone leaves the old or the new copy, whole.
  if (fs::exists(w.root)) {
    ASSERT_TRUE(recover_sync_install(quick_fs(), paths, package(kNew), state)) << where;
    auto tree = read_tree(w.target);
    if (s.existing)
      ASSERT_TRUE(tree == s.existing || tree == kNew) << where;
    else
      ASSERT_TRUE(!tree || tree == kNew) << where;
  }
  auto again = apply_synced_package(quick_fs(), w.root, w.app, package(kNew), 7, state);
  ASSERT_TRUE(again) << where << ": " << again.error();
  EXPECT_EQ(read_tree(w.target), kNew) << where;
  EXPECT_EQ(w.saved().managed.at("demo"), (ManagedSkill{package(kNew).digest, 7, InstallTarget::claude})) << where;
  EXPECT_TRUE(leftovers(w.root).empty()) << where;
  EXPECT_FALSE(fs::exists(w.app / "sync-state.backup")) << where;
}

TEST(SyncInstallCrash, EveryOperationThenRecovery) {
  for (const auto& s : kScenarios) {
    for (std::size_t n = 1;; ++n) {
      World w(s.existing, s.managed);
      bool crashed = crash_apply(w, n) != 0;
      expect_settled(w, s, std::string(s.label) + ", crash at " + std::to_string(n));
      if (!crashed) break;
    }
  }
}

// A second crash inside the recovery of the first, then a clean run. The
// first crash point steps by five to keep the square of both small; every
// phase of the transaction is still hit.
TEST(SyncInstallCrash, CrashInsideRecoveryThenCleanRun) {
  // The replacement of a managed copy has every phase and both folders.
  for (const auto& s : {kScenarios[1]}) {
    for (std::size_t n = 1;; n += 5) {
      bool first_crashed = false;
      for (std::size_t m = 1;; ++m) {
        World w(s.existing, s.managed);
        first_crashed = crash_apply(w, n) != 0;
        if (!first_crashed) break;
        bool second_crashed = crash_apply(w, m) != 0;
        expect_settled(w, s, std::string(s.label) + ", crash at " + std::to_string(n) + " then " + std::to_string(m));
        if (!second_crashed || HasFatalFailure()) break;
      }
      if (!first_crashed || HasFatalFailure()) break;
    }
  }
}

// A crash at any step from the move of the previous copy to its backup on,
// then the person edits the skill before the next sync: recovery keeps the
// edit, the backup and the journal, and answers the conflict (or, once the
// state committed the install, that the folder no longer matches it).
TEST(SyncInstallCrash, RecoveryKeepsAUserEditMadeAfterTheCrash) {
  std::size_t checked = 0;
  for (std::size_t n = 1;; ++n) {
    World w(kOld, true);
    if (crash_apply(w, n) == 0) break;
    auto paths = sync_install_paths(w.root, "demo");
    // Nothing is moved yet, or nothing of the transaction is left.
    if (!fs::exists(paths.journal) || read_tree(w.target) == kOld) continue;
    const std::string where = "crash at " + std::to_string(n);
    LocalSyncState state = w.saved();
    const bool committed = state.managed.at("demo").sha256 == package(kNew).digest;
    // Before the commit the backup is the whole previous copy; after it, it
    // may be partly removed.
    std::optional<Files> backup = read_tree(paths.backup);
    if (backup && !committed) {
      EXPECT_EQ(backup, kOld) << where;
    }
    Files edited = edit_target(w.target);
    const std::string conflict = committed ? "committed synced Skill does not match its journal"
                                           : "local changes conflict with the synced Skill: demo";
    EXPECT_EQ(err(recover_sync_install(quick_fs(), paths, package(kNew), state)), conflict) << where;
    EXPECT_EQ(err(apply_synced_package(quick_fs(), w.root, w.app, package(kNew), 7, state)), conflict) << where;
    EXPECT_EQ(read_tree(w.target), edited) << where;
    EXPECT_EQ(read_tree(paths.backup), backup) << where;
    EXPECT_TRUE(fs::exists(paths.journal)) << where;
    ++checked;
  }
  EXPECT_GT(checked, 5u);
}

// A write through a file opened before the folder moved aside, made after
// the new copy took its place, then a crash at any later step (while the
// sync stops and puts the edited copy back, or before it finds the write):
// the install never commits, and recovery with the next apply keeps the
// write in place and answers the conflict.
TEST(SyncInstallCrash, AWriteThroughAnOpenFileSurvivesACrashAtEveryLaterStep) {
  std::size_t checked = 0;
  for (std::size_t n = 1;; ++n) {
    World w(kOld, true);
    InjectingFs crashing;
    crashing.real_flush = false;
    crashing.crash_at = n;
    std::optional<Files> edited;
    crashing.hook = person_editing(w.target, {"make_dir", ".sync-staging"}, {"rename", ".sync-staging"}, edited);
    LocalSyncState state = w.saved();
    (void)apply_synced_package(crashing, w.root, w.app, package(kNew), 7, state);
    if (!crashing.crashed()) break;
    if (!edited) continue;  // the process died before the write
    const std::string where = "crash at " + std::to_string(n);
    state = w.saved();
    EXPECT_EQ(state.managed.at("demo"), (ManagedSkill{package(kOld).digest, 1, InstallTarget::claude})) << where;
    EXPECT_EQ(err(apply_synced_package(quick_fs(), w.root, w.app, package(kNew), 7, state)),
              "local changes conflict with the synced Skill: demo")
        << where;
    EXPECT_EQ(read_tree(w.target), edited) << where;
    EXPECT_TRUE(leftovers(w.root).empty()) << where << ": " << ::testing::PrintToString(leftovers(w.root));
    ++checked;
  }
  EXPECT_GT(checked, 3u);
}

// ------------------------------------------------------------ group install

// Three skills in one root: a first install, a managed replacement and an
// unchanged one, all brought to kNew-like packages of their own names.
Files files_of(const std::string& name, const std::string& body) {
  return {{"SKILL.md", "---\nname: " + name + "\n---\n" + body + "\n"}, {"notes/n.txt", body}, {"c.txt", name}};
}

struct Group {
  TempDir dir;
  fs::path root = dir.path / "skills";
  fs::path app = dir.path / "app";
  std::vector<std::string> names = {"alpha", "beta", "gamma"};
  std::vector<skills::ValidatedPackage> packages;
  std::map<std::string, Files> before;  // what each target held before

  // `first_installs` more skills after the three, none of them on disk yet:
  // enough files make the install flush the whole file system at once.
  explicit Group(std::size_t first_installs = 0) {
    for (std::size_t i = 0; i < first_installs; ++i) names.push_back("extra-" + std::to_string(i));
    LocalSyncState state;
    state.device_key = "device-test";
    before["beta"] = files_of("beta", "old");
    before["gamma"] = files_of("gamma", "new");
    for (const auto& [name, files] : before) {
      write_tree(root / name, files);
      state.managed[name] = {package(files, name).digest, 1, InstallTarget::claude};
    }
    EXPECT_TRUE(save_sync_state(quick_fs(), app, state));
    for (const auto& name : names) packages.push_back(package(files_of(name, "new"), name));
  }
  std::vector<SyncBatchItem> items() const {
    std::vector<SyncBatchItem> out;
    for (const auto& p : packages) out.push_back({root, &p, 7});
    return out;
  }
  LocalSyncState saved() const { return load_sync_state(quick_fs(), app).value(); }
};

TEST(SyncGroupInstall, CommitsEverySkillWithOneSave) {
  Group g;
  InjectingFs watching;
  watching.real_flush = false;
  int saves = 0;
  watching.hook = [&](const std::string& op, const std::string& name) {
    if (op == "rename" && name.ends_with("sync-state.next")) ++saves;
    return 0;
  };
  LocalSyncState state = g.saved();
  auto done = apply_synced_packages(watching, g.app, g.items(), state);
  ASSERT_FALSE(done.error) << *done.error;
  EXPECT_EQ(done.applied, 3u);
  EXPECT_EQ(done.installed, 2u);
  EXPECT_EQ(done.unchanged, 1u);
  EXPECT_EQ(saves, 1);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read_tree(g.root / g.names[i]), files_of(g.names[i], "new"));
    EXPECT_EQ(g.saved().managed.at(g.names[i]), (ManagedSkill{g.packages[i].digest, 7, InstallTarget::claude}));
  }
  EXPECT_EQ(state, g.saved());
  EXPECT_TRUE(leftovers(g.root).empty());
}

// What a power loss keeps is what was flushed, so every step must find the
// step it depends on flushed: the journal and the root entry naming it
// before a staging folder appears, each staged file and folder and then
// the "prepared" journal before the copy moves into place, every journal
// before its rename, and the root after the last folder rename, together
// with the new state file, before the state that commits the batch. With
// many skills the install flushes the whole file system instead of each
// file, which counts for everything below the test's folder.
TEST(SyncGroupInstall, FlushesComeBeforeTheStepsThatRelyOnThem) {
  for (std::size_t extra : {0u, 12u}) {
    Group g(extra);
    InjectingFs watching;
    watching.real_flush = false;
    watching.flushed_with_file_system = g.dir.path;
    struct stat root_st {};
    std::vector<std::string> faults;
    std::set<std::string> prepared_unflushed;  // "prepared" journals renamed since the root's last flush
    bool folders_unflushed = false;            // a skill folder renamed since the root's last flush
    std::size_t whole_flushes = 0;
    auto synced = [&](const fs::path& path) {
      struct stat st {};
      return ::lstat(path.c_str(), &st) == 0 && watching.synced.contains({st.st_dev, st.st_ino});
    };
    auto root_dirty = [&] { watching.synced.erase({root_st.st_dev, root_st.st_ino}); };
    watching.hook = [&](const std::string& op, const std::string& name) {
      if (root_st.st_ino == 0) ::lstat(g.root.c_str(), &root_st);
      if (synced(g.root)) {
        prepared_unflushed.clear();
        folders_unflushed = false;
      }
      if (op == "sync_file_system") ++whole_flushes;
      if (op.starts_with("rename") && name.ends_with(".sync-journal-next")) {
        if (!synced(name)) faults.push_back("journal renamed before its flush: " + name);
        auto journal = decode_sync_journal(read_file(name));
        if (journal && journal->phase == SyncJournalPhase::prepared) prepared_unflushed.insert(journal->skill_key);
        root_dirty();
      } else if (op == "make_dir" && name.ends_with(".sync-staging")) {
        std::string journal = name.substr(0, name.size() - std::string_view(".sync-staging").size()) + ".sync-journal";
        if (!fs::exists(journal) || !synced(g.root)) faults.push_back("staging before a durable journal: " + name);
      } else if (op == "rename" && name.ends_with(".sync-staging")) {
        for (const auto& e : fs::recursive_directory_iterator(name))
          if (!synced(e.path())) faults.push_back("moved before its flush: " + e.path().string());
        if (!synced(name)) faults.push_back("staging folder moved before its flush: " + name);
        std::string stem = fs::path(name).filename().string();
        std::string skill = stem.substr(std::string_view(".norvelta-").size(),
                                        stem.size() - std::string_view(".norvelta-.sync-staging").size());
        auto journal = decode_sync_journal(read_file(g.root / (".norvelta-" + skill + ".sync-journal")));
        if (!journal || journal->phase == SyncJournalPhase::staging || prepared_unflushed.contains(skill))
          faults.push_back("moved before a durable prepared journal: " + name);
        folders_unflushed = true;
        root_dirty();
      } else if (op == "rename" && fs::path(name).parent_path() == g.root) {
        folders_unflushed = true;  // the previous copy moving to its backup name
        root_dirty();
      } else if (op == "rename" && name.ends_with("sync-state.next")) {
        if (folders_unflushed) faults.push_back("state saved before the root's folder renames were flushed");
        if (!synced(name)) faults.push_back("state renamed before its flush");
      }
      return 0;
    };
    LocalSyncState state = g.saved();
    auto done = apply_synced_packages(watching, g.app, g.items(), state);
    ASSERT_FALSE(done.error) << *done.error;
    EXPECT_EQ(done.installed, 2 + extra);
    EXPECT_TRUE(faults.empty()) << extra << " more: " << ::testing::PrintToString(faults);
    EXPECT_EQ(whole_flushes > 0, extra > 0);
  }
}

// A failure stops the batch where a run of single installs would have
// stopped: the skills before it are committed, the failing one and those
// after it stay as they were.
TEST(SyncGroupInstall, AFailureStopsTheBatchAtThatSkill) {
  struct Case {
    const char* label;
    std::function<int(const std::string&, const std::string&)> hook;
    std::string error_start;
    bool out_of_space = false;
  } cases[] = {
      {"staging folder of beta",
       [](const std::string& op, const std::string& name) {
         return op == "make_dir" && name.ends_with(".norvelta-beta.sync-staging") ? EACCES : 0;
       },
       "failed to create sync staging: "},
      {"no space for the staging folder of beta",
       [](const std::string& op, const std::string& name) {
         return op == "make_dir" && name.ends_with(".norvelta-beta.sync-staging") ? ENOSPC : 0;
       },
       "failed to create sync staging: ", true},
      {"activation of beta",
       [](const std::string& op, const std::string& name) {
         return op == "rename" && name.ends_with(".norvelta-beta.sync-staging") ? EACCES : 0;
       },
       "failed to activate synced Skill: "},
      {"first journal of beta",
       [](const std::string& op, const std::string& name) {
         return op == "rename_noreplace" && name.ends_with(".norvelta-beta.sync-journal-next") ? EACCES : 0;
       },
       "failed to open sync journal: "},
  };
  for (const auto& c : cases) {
    Group g;
    // gamma is a first install here, so that a skill after the failure has
    // something to undo.
    fs::remove_all(g.root / "gamma");
    g.before.erase("gamma");
    InjectingFs failing;
    failing.real_flush = false;
    failing.hook = c.hook;
    LocalSyncState state = g.saved();
    LocalSyncState original = state;
    auto done = apply_synced_packages(failing, g.app, g.items(), state);
    ASSERT_TRUE(done.error) << c.label;
    EXPECT_EQ(done.error->rfind(c.error_start, 0), 0u) << c.label << ": " << *done.error;
    EXPECT_EQ(done.out_of_space, c.out_of_space) << c.label;
    EXPECT_EQ(done.applied, 1u) << c.label;
    EXPECT_EQ(read_tree(g.root / "alpha"), files_of("alpha", "new")) << c.label;
    EXPECT_EQ(read_tree(g.root / "beta"), g.before["beta"]) << c.label;
    EXPECT_EQ(read_tree(g.root / "gamma"), std::nullopt) << c.label;
    LocalSyncState saved = g.saved();
    EXPECT_EQ(saved, state) << c.label;
    EXPECT_TRUE(saved.managed.contains("alpha")) << c.label;
    EXPECT_EQ(saved.managed.at("beta"), original.managed.at("beta")) << c.label;
    EXPECT_EQ(saved.managed.at("gamma"), original.managed.at("gamma")) << c.label;
    EXPECT_TRUE(leftovers(g.root).empty()) << c.label << ": " << ::testing::PrintToString(leftovers(g.root));
  }
  // A disk that refuses every flush: the first journals never count as
  // written, so nothing is touched and the flush's error is reported.
  {
    Group g;
    InjectingFs failing;
    failing.real_flush = false;
    failing.hook = [](const std::string& op, const std::string&) { return op.starts_with("sync") ? EIO : 0; };
    LocalSyncState state = g.saved();
    LocalSyncState original = state;
    auto done = apply_synced_packages(failing, g.app, g.items(), state);
    ASSERT_TRUE(done.error);
    EXPECT_EQ(done.error->rfind("failed to write sync journal: ", 0), 0u) << *done.error;
    EXPECT_EQ(done.applied, 0u);
    for (const auto& [name, files] : g.before) EXPECT_EQ(read_tree(g.root / name), files) << name;
    EXPECT_EQ(g.saved(), original);
    EXPECT_TRUE(leftovers(g.root).empty()) << ::testing::PrintToString(leftovers(g.root));
  }
  // A conflict found while deciding: nothing after it is touched.
  Group g;
  write_file(g.root / "beta" / "SKILL.md", "edited");
  LocalSyncState state = g.saved();
  auto done = apply_synced_packages(quick_fs(), g.app, g.items(), state);
  ASSERT_TRUE(done.error);
  EXPECT_EQ(*done.error, "local changes conflict with the synced Skill: beta");
  EXPECT_EQ(done.applied, 1u);
  EXPECT_EQ(read_tree(g.root / "alpha"), files_of("alpha", "new"));
  EXPECT_TRUE(leftovers(g.root).empty()) << ::testing::PrintToString(leftovers(g.root));
  EXPECT_EQ(g.saved().managed.at("gamma").revision, 1u);
}

// An edit saved into beta while the group runs, at each moment between the
// decision to replace beta and the move of beta aside, or written through
// a file of beta opened before it moved aside, at each moment from the
// move of the new copy into place to the commit: the edit stays in place
// and the batch stops at beta with the conflict, as a conflict found while
// deciding does. alpha before it is applied; beta's managed entry, the
// cursor and gamma after it stay as they were.
TEST(SyncGroupInstall, AnEditSavedWhileTheGroupRunsIsKept) {
  const struct {
    const char* label;
    Moment edit;
    Moment write = {};
  } cases[] = {
      {"after the first journal", {"rename_noreplace", ".norvelta-alpha.sync-journal-next"}},
      {"while beta's staging folder is written", {"make_dir", ".norvelta-beta.sync-staging"}},
      {"while a later skill's staging folder is written", {"make_dir", ".norvelta-gamma.sync-staging"}},
      {"just before beta moves aside", {"rename", "/beta"}},
      {"through a file opened with beta's staging folder, after beta's new copy took its place",
       {"make_dir", ".norvelta-beta.sync-staging"},
       {"rename", ".norvelta-beta.sync-staging"}},
      {"through a file opened with beta's staging folder, once the new state is written",
       {"make_dir", ".norvelta-beta.sync-staging"},
       {"create_new", "sync-state.next"}},
  };
  for (const auto& c : cases) {
    Group g;
    // gamma is a first install here: a later skill with a staging folder.
    fs::remove_all(g.root / "gamma");
    InjectingFs editing;
    editing.real_flush = false;
    std::optional<Files> edited;
    editing.hook = person_editing(g.root / "beta", c.edit, c.write, edited);
    LocalSyncState state = g.saved();
    const LocalSyncState original = state;
    const std::string next = "42";
    auto done = apply_synced_packages(editing, g.app, g.items(), state, &next);
    ASSERT_TRUE(edited) << c.label;
    ASSERT_TRUE(done.error) << c.label;
    EXPECT_EQ(*done.error, "local changes conflict with the synced Skill: beta") << c.label;
    EXPECT_EQ(done.applied, 1u) << c.label;
    EXPECT_EQ(read_tree(g.root / "alpha"), files_of("alpha", "new")) << c.label;
    EXPECT_EQ(read_tree(g.root / "beta"), edited) << c.label;
    EXPECT_EQ(read_tree(g.root / "gamma"), std::nullopt) << c.label;
    LocalSyncState saved = g.saved();
    EXPECT_EQ(saved, state) << c.label;
    EXPECT_EQ(saved.cursor, original.cursor) << c.label;
    EXPECT_EQ(saved.managed.at("beta"), original.managed.at("beta")) << c.label;
    EXPECT_EQ(saved.managed.at("gamma"), original.managed.at("gamma")) << c.label;
    EXPECT_TRUE(leftovers(g.root).empty()) << c.label << ": " << ::testing::PrintToString(leftovers(g.root));
  }
}

// A batch that ends a page of changes records the page's cursor in the
// save that commits it, and only when every skill of the batch commits:
// a skill that fails, or a commit that fails, leaves the cursor where it
// was, in memory and on disk.
TEST(SyncGroupInstall, RecordsTheCursorOnlyWithAWholeBatch) {
  struct Case {
    const char* label;
    std::function<int(const std::string&, const std::string&)> hook;
    bool whole;
  } cases[] = {
      {"every skill commits", nullptr, true},
      {"activation of beta fails",
       [](const std::string& op, const std::string& name) {
         return op == "rename" && name.ends_with(".norvelta-beta.sync-staging") ? EACCES : 0;
       },
       false},
      {"the new state cannot be put in place",
       [](const std::string& op, const std::string& name) {
         return op == "rename" && name.ends_with("sync-state.next") ? EACCES : 0;
       },
       false},
  };
  for (const auto& c : cases) {
    Group g;
    InjectingFs watching;
    watching.real_flush = false;
    int saves = 0;
    watching.hook = [&](const std::string& op, const std::string& name) {
      if (op == "rename" && name.ends_with("sync-state.next")) ++saves;
      return c.hook ? c.hook(op, name) : 0;
    };
    LocalSyncState state = g.saved();
    const std::string before = state.cursor;
    const std::string next = "42";
    auto done = apply_synced_packages(watching, g.app, g.items(), state, &next);
    EXPECT_EQ(!done.error, c.whole) << c.label;
    EXPECT_EQ(done.cursor_saved, c.whole) << c.label;
    EXPECT_EQ(state.cursor, c.whole ? next : before) << c.label;
    EXPECT_EQ(g.saved().cursor, c.whole ? next : before) << c.label;
    EXPECT_EQ(g.saved(), state) << c.label;
    if (c.whole) {
      EXPECT_EQ(saves, 1) << c.label;
    }
  }
}

// One group install of g's packages that stops at operation `crash_at`.
bool crash_group(Group& g, std::size_t crash_at) {
  InjectingFs crashing;
  crashing.real_flush = false;
  crashing.crash_at = crash_at;
  LocalSyncState state = g.saved();
  (void)apply_synced_packages(crashing, g.app, g.items(), state);
  return crashing.crashed();
}

// Each skill is whole (old or new, never missing when it existed) after the
// recovery alone, and new after a clean rerun.
void expect_group_settled(Group& g, const std::string& where) {
  LocalSyncState state = g.saved();
  for (std::size_t i = 0; i < g.names.size(); ++i) {
    const std::string& name = g.names[i];
    ASSERT_TRUE(recover_sync_install(quick_fs(), sync_install_paths(g.root, name), g.packages[i], state))
        << where << ", " << name;
    auto tree = read_tree(g.root / name);
    auto old = g.before.find(name);
    bool whole = old != g.before.end() ? tree == old->second || tree == files_of(name, "new")
                                       : !tree || tree == files_of(name, "new");
    ASSERT_TRUE(whole) << where << ", " << name;
  }
  auto again = apply_synced_packages(quick_fs(), g.app, g.items(), state);
  ASSERT_FALSE(again.error) << where << ": " << *again.error;
  for (std::size_t i = 0; i < g.names.size(); ++i) {
    EXPECT_EQ(read_tree(g.root / g.names[i]), files_of(g.names[i], "new")) << where;
    EXPECT_EQ(g.saved().managed.at(g.names[i]), (ManagedSkill{g.packages[i].digest, 7, InstallTarget::claude}))
        << where;
  }
  EXPECT_TRUE(leftovers(g.root).empty()) << where;
  EXPECT_FALSE(fs::exists(g.app / "sync-state.backup")) << where;
}

// Crash at every operation of a group install, then recovery and a rerun.
// The steps of different skills run from several threads, so the same
// count can stop a different operation from run to run; every count is
// still a point at which the process could die.
TEST(SyncGroupInstallCrash, EveryOperationThenRecovery) {
  // Without and with enough skills for flushes of the whole file system.
  for (std::size_t extra : {0u, 12u}) {
    for (std::size_t n = 1;; ++n) {
      Group g(extra);
      bool crashed = crash_group(g, n);
      expect_group_settled(g, std::to_string(extra) + " more, crash at " + std::to_string(n));
      if (!crashed || HasFatalFailure()) break;
    }
  }
}

// A crash at any point of a batch that records a cursor: the saved
// cursor moves only together with every skill of the batch, and recovery
// then settles each skill as without a cursor.
TEST(SyncGroupInstallCrash, TheCursorMovesOnlyWithTheWholeBatch) {
  const std::string next = "42";
  for (std::size_t n = 1;; ++n) {
    Group g;
    const std::string before = g.saved().cursor;
    InjectingFs crashing;
    crashing.real_flush = false;
    crashing.crash_at = n;
    LocalSyncState state = g.saved();
    (void)apply_synced_packages(crashing, g.app, g.items(), state, &next);
    const std::string where = "crash at " + std::to_string(n);
    LocalSyncState saved = g.saved();
    if (saved.cursor == next) {
      for (std::size_t i = 0; i < g.names.size(); ++i)
        EXPECT_EQ(saved.managed.at(g.names[i]), (ManagedSkill{g.packages[i].digest, 7, InstallTarget::claude}))
            << where << ", " << g.names[i];
    } else {
      EXPECT_EQ(saved.cursor, before) << where;
    }
    expect_group_settled(g, where);
    if (!crashing.crashed() || HasFatalFailure()) break;
  }
}

// The group form of the user's edit after a crash: beta (a managed
// replacement) keeps the edit, its backup and its journal, alpha before it
// is applied and the batch stops at beta with the conflict.
TEST(SyncGroupInstallCrash, RecoveryKeepsAUserEditMadeAfterTheCrash) {
  std::size_t checked = 0;
  for (std::size_t n = 1;; ++n) {
    Group g;
    if (!crash_group(g, n)) break;
    auto paths = sync_install_paths(g.root, "beta");
    if (!fs::exists(paths.journal) || read_tree(paths.target) == g.before["beta"]) continue;
    const std::string where = "crash at " + std::to_string(n);
    LocalSyncState state = g.saved();
    const bool committed = state.managed.at("beta").sha256 == g.packages[1].digest;
    std::optional<Files> backup = read_tree(paths.backup);
    Files edited = edit_target(paths.target);
    auto done = apply_synced_packages(quick_fs(), g.app, g.items(), state);
    ASSERT_TRUE(done.error) << where;
    EXPECT_EQ(*done.error, committed ? "committed synced Skill does not match its journal"
                                     : "local changes conflict with the synced Skill: beta")
        << where;
    EXPECT_EQ(done.applied, 1u) << where;
    EXPECT_EQ(read_tree(g.root / "alpha"), files_of("alpha", "new")) << where;
    EXPECT_EQ(read_tree(paths.target), edited) << where;
    EXPECT_EQ(read_tree(paths.backup), backup) << where;
    if (backup && !committed) {
      EXPECT_EQ(backup, g.before["beta"]) << where;
    }
    EXPECT_TRUE(fs::exists(paths.journal)) << where;
    EXPECT_EQ(read_tree(g.root / "gamma"), g.before["gamma"]) << where;
    ++checked;
  }
  EXPECT_GT(checked, 5u);
}

// The group form of a write through an open file and a crash at any later
// step: alpha before beta ends applied, beta keeps the write and stops the
// batch with the conflict, gamma after it stays as it was.
TEST(SyncGroupInstallCrash, AWriteThroughAnOpenFileSurvivesACrashAtEveryLaterStep) {
  std::size_t checked = 0;
  for (std::size_t n = 1;; ++n) {
    Group g;
    InjectingFs crashing;
    crashing.real_flush = false;
    crashing.crash_at = n;
    std::optional<Files> edited;
    crashing.hook = person_editing(g.root / "beta", {"make_dir", ".norvelta-beta.sync-staging"},
                                   {"rename", ".norvelta-beta.sync-staging"}, edited);
    LocalSyncState state = g.saved();
    const ManagedSkill beta = state.managed.at("beta");
    (void)apply_synced_packages(crashing, g.app, g.items(), state);
    if (!crashing.crashed()) break;
    if (!edited) continue;  // the process died before the write
    const std::string where = "crash at " + std::to_string(n);
    state = g.saved();
    EXPECT_EQ(state.managed.at("beta"), beta) << where;
    auto done = apply_synced_packages(quick_fs(), g.app, g.items(), state);
    ASSERT_TRUE(done.error) << where;
    EXPECT_EQ(*done.error, "local changes conflict with the synced Skill: beta") << where;
    EXPECT_EQ(done.applied, 1u) << where;
    EXPECT_EQ(read_tree(g.root / "alpha"), files_of("alpha", "new")) << where;
    EXPECT_EQ(read_tree(g.root / "beta"), edited) << where;
    EXPECT_EQ(read_tree(g.root / "gamma"), g.before["gamma"]) << where;
    EXPECT_EQ(g.saved().managed.at("beta"), beta) << where;
    EXPECT_TRUE(leftovers(g.root).empty()) << where << ": " << ::testing::PrintToString(leftovers(g.root));
    ++checked;
  }
  EXPECT_GT(checked, 3u);
}

// A second crash inside the group install that recovers the first, then a
// clean run. The crash points step by eleven and five to keep the square
// small; the test of a single skill steps more finely.
TEST(SyncGroupInstallCrash, CrashInsideRecoveryThenCleanRun) {
  for (std::size_t n = 1;; n += 11) {
    bool first_crashed = false;
    for (std::size_t m = 1;; m += 5) {
      Group g;
      first_crashed = crash_group(g, n);
      if (!first_crashed) break;
      bool second_crashed = crash_group(g, m);
      expect_group_settled(g, "crash at " + std::to_string(n) + " then " + std::to_string(m));
      if (!second_crashed || HasFatalFailure()) break;
    }
    if (!first_crashed || HasFatalFailure()) break;
  }
}

}  // namespace
}  // namespace norvelta::sync
