// Install targets, real-directory checks and the staged installation,
// including crash injection at every file operation of an install.
#include "skills/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/env.h"
#include "server/server_state.h"
#include "support/descriptor_limit.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/injecting_fs.h"
#include "support/mount.h"
#include "support/temp_dir.h"

namespace norvelta::skills {
namespace {

namespace fs = std::filesystem;
using test_support::InjectingFs;

using test_support::TempDir;

using Tree = std::map<std::string, std::string>;

using test_support::write_file;

// The files below a folder (nullopt when nothing is there); links and
// other entries are recorded by kind so that any surprise shows.
std::optional<Tree> read_tree(const fs::path& dir) {
  std::error_code ec;
  auto status = fs::symlink_status(dir, ec);
  if (ec || status.type() == fs::file_type::not_found) return std::nullopt;
  if (status.type() != fs::file_type::directory) return Tree{{"", "<not a directory>"}};
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    auto type = it->symlink_status().type();
    if (type == fs::file_type::regular) {
      std::ifstream in(it->path(), std::ios::binary);
      tree[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    } else if (type != fs::file_type::directory) {
      tree[rel] = "<special>";
    }
  }
  return tree;
}

std::vector<std::string> transient_entries(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".norvelta-")) names.push_back(name);
  }
  return names;
}

ValidatedPackage make_package(const std::string& name, const Tree& tree) {
  ValidatedPackage package;
  package.name = name;
  package.version = "1";
  for (const auto& [path, bytes] : tree) package.files.push_back({path, bytes});
  sort_package_files(package.files);
  package.digest = package_hash(package.files);
  return package;
}

const Tree kOld = {{"SKILL.md", "old skill"}, {"a/old.md", "old"}, {"shared.md", "old shared"}};
const Tree kNew = {{"SKILL.md", "new skill"}, {"b/c/new.md", "new"}, {"shared.md", "new shared"}, {"z.md", ""}};

class InstallTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp.path / "home";
  fs::path root = home / ".agents" / "skills";
  fs::path target = root / "pdf";
  fs::path staging = root / ".norvelta-pdf.staging";
  fs::path backup = root / ".norvelta-pdf.backup";
  base::MapEnvironment env;

  void SetUp() override { fs::create_directories(root); }

  Result<fs::path> install(const Tree& tree, bool overwrite) {
    return install_package_with_overwrite(root, make_package("pdf", tree), overwrite);
  }
};

TEST_F(InstallTest, TargetRootsFollowTheConfigurationVariables) {
  base::ScopedEnvironment scoped(env);
  EXPECT_EQ(install_target_root(home, InstallTarget::agents).value(), home / ".agents/skills");
  EXPECT_EQ(install_target_root(home, InstallTarget::claude).value(), home / ".claude/skills");
  EXPECT_EQ(install_target_root(home, InstallTarget::codebuddy).value(), home / ".codebuddy/skills");
  EXPECT_EQ(install_target_root(home, InstallTarget::workbuddy).value(), home / ".workbuddy/skills");
  env.set("CLAUDE_CONFIG_DIR", "");
  EXPECT_EQ(install_target_root(home, InstallTarget::claude).value(), home / ".claude/skills");
  env.set("CLAUDE_CONFIG_DIR", "/opt/claude");
  env.set("CODEBUDDY_CONFIG_DIR", "/opt/buddy/");
  EXPECT_EQ(install_target_root(home, InstallTarget::claude).value(), fs::path("/opt/claude/skills"));
  EXPECT_EQ(install_target_root(home, InstallTarget::codebuddy).value(), fs::path("/opt/buddy/skills"));
  env.set("CLAUDE_CONFIG_DIR", "conf/claude");
  EXPECT_EQ(install_target_root(home, InstallTarget::claude).error(), "CLAUDE_CONFIG_DIR must be an absolute path");
  env.set("CODEBUDDY_CONFIG_DIR", "buddy");
  EXPECT_EQ(install_target_root(home, InstallTarget::codebuddy).error(),
            "CODEBUDDY_CONFIG_DIR must be an absolute path");
  EXPECT_EQ(configured_directory(home, ".x", "UNSET_VARIABLE").value(), home / ".x");
  EXPECT_FALSE(fs::exists(home / ".claude"));  // resolving touches nothing
}

TEST_F(InstallTest, InstallTargetJsonHasOneReaderAndWriter) {
  std::vector<std::string> names;
  for (InstallTarget target : kInstallTargets) {
    nlohmann::ordered_json j = target;
    names.push_back(j.get<std::string>());
    EXPECT_EQ(read_install_target(j).value(), target);
    EXPECT_EQ(read_install_target(nlohmann::json(names.back())).value(), target);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"agents", "claude", "codebuddy", "workbuddy"}));
  EXPECT_EQ(parse_install_target("Claude").error(),
            "unknown variant `Claude`, expected one of `agents`, `claude`, `codebuddy`, `workbuddy`");
  EXPECT_EQ(read_install_target(nlohmann::json(3)).error(), "invalid type: number, expected variant identifier");
}

TEST_F(InstallTest, EnsureRealDirectory) {
  fs::create_directories(tmp.path / "real");
  fs::create_directory_symlink(tmp.path / "real", tmp.path / "link");
  write_file(tmp.path / "file", "");
  EXPECT_EQ(ensure_real_directory(tmp.path / "link", "Skill root").error(), "Skill root cannot be a symbolic link");
  EXPECT_EQ(ensure_real_directory(tmp.path / "link", "Skill configuration directory").error(),
            "Skill configuration directory cannot be a symbolic link");
  EXPECT_EQ(ensure_real_directory(tmp.path / "file", "Skill root").error(), "Skill root is not a directory");
  EXPECT_EQ(ensure_real_directory(tmp.path / "file" / "x", "Skill root").error(),
            "failed to inspect Skill root: Not a directory (os error 20)");
  EXPECT_TRUE(ensure_real_directory(tmp.path / "real", "Skill root").has_value());
  ASSERT_TRUE(ensure_real_directory(tmp.path / "new" / "deep" / "skills", "Skill root").has_value());
  EXPECT_TRUE(fs::is_directory(tmp.path / "new" / "deep" / "skills"));

  // The installer refuses a linked root before writing anything.
  fs::create_directory_symlink(tmp.path / "real", home / "linked");
  auto result = install_package_with_overwrite(home / "linked", make_package("pdf", kNew), true);
  EXPECT_EQ(result.error(), "Skill root cannot be a symbolic link");
  EXPECT_TRUE(fs::is_empty(tmp.path / "real"));
}

TEST_F(InstallTest, InstallsReplacesAndRefusesWithoutOverwrite) {
  auto first = install(kOld, false);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, target);
  EXPECT_EQ(read_tree(target), kOld);

  EXPECT_EQ(install(kNew, false).error(), "local Skill already exists; remote install will not overwrite it: pdf");
  EXPECT_EQ(read_tree(target), kOld);

  ASSERT_TRUE(install(kNew, true).has_value());
  EXPECT_EQ(read_tree(target), kNew);
  EXPECT_TRUE(transient_entries(root).empty());
  // New files are created with the usual permission bits.
  EXPECT_EQ(fs::status(target / "SKILL.md").permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

TEST_F(InstallTest, DanglingLinkAtTargetCountsAsACopyAndIsReplaced) {
  fs::create_symlink(tmp.path / "nowhere", target);
  EXPECT_EQ(install(kNew, false).error(), "local Skill already exists; remote install will not overwrite it: pdf");
  ASSERT_TRUE(install(kNew, true).has_value());
  EXPECT_EQ(read_tree(target), kNew);
  EXPECT_TRUE(transient_entries(root).empty());
}

TEST_F(InstallTest, NothingOutsideTheRootIsWritten) {
  ValidatedPackage bad_name = make_package("pdf", kNew);
  bad_name.name = "../escape";
  EXPECT_EQ(install_package_with_overwrite(root, bad_name, true).error(), "Skill name is not portable");
  ValidatedPackage bad_path = make_package("pdf", kNew);
  bad_path.files.push_back({"../../escape.md", "x"});
  EXPECT_EQ(install_package_with_overwrite(root, bad_path, true).error(),
            "server package path is unsafe: ../../escape.md");
  EXPECT_FALSE(fs::exists(root / "escape.md"));
  EXPECT_FALSE(fs::exists(home / ".agents" / "escape"));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(transient_entries(root).empty());
}

TEST_F(InstallTest, WriteFailuresRemoveStagingAndKeepTheInstalledCopy) {
  ASSERT_TRUE(install(kOld, false).has_value());
  // A file and a folder of the same name cannot both be created.
  EXPECT_EQ(install({{"SKILL.md", "s"}, {"a", "file"}, {"a/b.md", "x"}}, true).error(),
            "failed to create a Skill directory: Not a directory (os error 20)");
  EXPECT_EQ(read_tree(target), kOld);
  EXPECT_TRUE(transient_entries(root).empty());
  // The same path twice (as two case variants would be on a case-insensitive
  // volume) fails at the second file.
  ValidatedPackage twice = make_package("pdf", {{"SKILL.md", "s"}});
  twice.files.push_back({"SKILL.md", "again"});
  EXPECT_EQ(install_package_with_overwrite(root, twice, true).error(),
            "failed to create a Skill file: File exists (os error 17)");
  EXPECT_EQ(read_tree(target), kOld);
  EXPECT_TRUE(transient_entries(root).empty());
}

// Fails the operations the hook picks with the given errno.
struct FailCase {
  const char* label;
  std::function<int(const std::string&, const std::string&)> hook;
  std::string text;
  std::optional<Tree> left_at_target;
};

TEST_F(InstallTest, EveryFailureHasItsTextAndLeavesTheOldCopy) {
  int renames = 0;
  const FailCase cases[] = {
      {"staging",
       [](const std::string& op, const std::string& name) {
         return op == "make_dir" && name == ".norvelta-pdf.staging" ? ENOSPC : 0;
       },
       "failed to create the install staging directory: No space left on device (os error 28)", kOld},
      {"write", [](const std::string& op, const std::string&) { return op == "write_all" ? ENOSPC : 0; },
       "failed to write a Skill file: No space left on device (os error 28)", kOld},
      {"backup",
       [](const std::string& op, const std::string& name) {
         return op == "rename_noreplace" && name == "pdf" ? EXDEV : 0;
       },
       "failed to back up the installed Skill: Invalid cross-device link (os error 18)", kOld},
      {"activate",
       [](const std::string& op, const std::string& name) {
         return op == "rename_noreplace" && name == ".norvelta-pdf.staging" ? ENOSPC : 0;
       },
       "failed to activate the Skill; the prior version was restored: No space left on device (os error 28)", kOld},
      {"activate and rollback",
       [&renames](const std::string& op, const std::string& name) {
         if (op == "rename_noreplace" && name == ".norvelta-pdf.staging") return ENOSPC;
         if (op == "rename_noreplace" && name == ".norvelta-pdf.backup") return ++renames, EIO;
         return 0;
       },
       "failed to activate the Skill (No space left on device (os error 28)) and rollback failed "
       "(Input/output error (os error 5))",
       std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    ASSERT_TRUE(install(kOld, false).has_value());
    InjectingFs injecting;
    injecting.hook = c.hook;
    auto result = install_package_with_overwrite(injecting, root, make_package("pdf", kNew), true);
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error(), c.text) << c.label;
    EXPECT_EQ(read_tree(target), c.left_at_target) << c.label;
    // Whatever was left, the next install puts things right.
    ASSERT_TRUE(install(kNew, true).has_value()) << c.label;
    EXPECT_EQ(read_tree(target), kNew) << c.label;
    EXPECT_TRUE(transient_entries(root).empty()) << c.label;
  }
  EXPECT_EQ(renames, 1);
}

TEST_F(InstallTest, BackupThatCannotBeRemovedOnlyWarns) {
  ASSERT_TRUE(install(kOld, false).has_value());
  InjectingFs injecting;
  injecting.hook = [](const std::string& op, const std::string& name) {
    return op == "remove_dir" && name == ".norvelta-pdf.backup" ? EBUSY : 0;
  };
  auto result = install_package_with_overwrite(injecting, root, make_package("pdf", kNew), true);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_tree(target), kNew);
  EXPECT_TRUE(fs::exists(backup));
  // The next install of the skill removes it.
  EXPECT_FALSE(install(kOld, false).has_value());
  EXPECT_TRUE(transient_entries(root).empty());
  EXPECT_EQ(read_tree(target), kNew);
}

// A file system mounted inside the installed copy is never entered, nor a
// folder of the same file system bind-mounted there (a person's project
// shown inside the skill): the replaced copy stays as the backup with the
// mount whole, and the next install names the mount point until it is
// unmounted.
TEST_F(InstallTest, AFileSystemMountedInTheOldCopyIsLeftWhole) {
  enum class Kind { seam, tmpfs, bind };
  for (Kind kind : {Kind::seam, Kind::tmpfs, Kind::bind}) {
    SCOPED_TRACE(kind == Kind::seam    ? "another device seen through the seam"
                 : kind == Kind::tmpfs ? "a real mount"
                                       : "a bind mount of the same file system");
    fs::remove_all(root);
    fs::create_directories(root);
    ASSERT_TRUE(install(kOld, false).has_value());
    InjectingFs seam;
    const fs::path project = tmp.path / "project";
    std::optional<test_support::ScopedMount> mount;
    if (kind == Kind::seam) {
      write_file(target / "a" / "mnt" / "keep", "precious");
      struct stat st {};
      ASSERT_EQ(::lstat((target / "a" / "mnt").c_str(), &st), 0);
      seam.mounted.emplace(st.st_dev, st.st_ino);
    } else {
      if (kind == Kind::bind) {
        mount.emplace(target / "a" / "mnt", "keep", "precious", project);
      } else {
        mount.emplace(target / "a" / "mnt", "keep", "precious");
      }
      if (!mount->mounted()) GTEST_SKIP() << mount->why_not();
    }
    auto kept = [&] {
      if (kind == Kind::bind && test_support::read_file(project / "keep") != "precious") return false;
      return mount ? mount->holds("keep", "precious") : test_support::read_file(backup / "a/mnt/keep") == "precious";
    };

    auto replaced = install_package_with_overwrite(seam, root, make_package("pdf", kNew), true);
    ASSERT_TRUE(replaced.has_value()) << replaced.error();
    EXPECT_EQ(read_tree(target), kNew);
    EXPECT_TRUE(kept());
    auto next = install_package_with_overwrite(seam, root, make_package("pdf", kNew), true);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), "failed to clean an install backup: cannot remove " + (backup / "a" / "mnt").string() +
                                ": another file system is mounted there");
    EXPECT_TRUE(kept());
    EXPECT_EQ(read_tree(target), kNew);

    if (mount) mount->unmount();
    ASSERT_TRUE(install(kNew, true).has_value());
    EXPECT_TRUE(transient_entries(root).empty());
    if (kind == Kind::bind) {
      EXPECT_EQ(test_support::read_file(project / "keep"), "precious");
    }
  }
}

TEST_F(InstallTest, ReplacingAVeryDeepCopyLeavesNoBackup) {
  ASSERT_TRUE(install(kOld, false).has_value());
  // Far deeper than the descriptors the process may open below.
  ASSERT_TRUE(test_support::make_deep_folders(target / "deep", 200));
  Result<fs::path> replaced = fail("not run");
  Result<fs::path> again = fail("not run");
  {
    test_support::DescriptorLimit limit(64);
    replaced = install(kNew, true);
    again = install(kOld, true);
  }
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(read_tree(target), kOld);
  EXPECT_TRUE(transient_entries(root).empty());
}

TEST_F(InstallTest, LeftoversOfTheThreeInterruptedStatesAreSettled) {
  auto build_staging = [&](const Tree& tree) {
    for (const auto& [path, bytes] : tree) write_file(staging / path, bytes);
  };
  auto build_at = [&](const fs::path& dir, const Tree& tree) {
    for (const auto& [path, bytes] : tree) write_file(dir / path, bytes);
  };

  // Stopped after the staging folder was created: staging only.
  build_at(target, kOld);
  build_staging({{"SKILL.md", "partial"}});
  EXPECT_EQ(install(kNew, false).error(), "local Skill already exists; remote install will not overwrite it: pdf");
  EXPECT_EQ(read_tree(target), kOld);
  EXPECT_TRUE(transient_entries(root).empty());

  // Stopped between moving the old copy aside and activating the new one:
  // the skill's folder is missing until the next install restores it.
  fs::remove_all(target);
  build_at(backup, kOld);
  build_staging(kNew);
  EXPECT_EQ(install(kNew, false).error(), "local Skill already exists; remote install will not overwrite it: pdf");
  EXPECT_EQ(read_tree(target), kOld);
  EXPECT_TRUE(transient_entries(root).empty());
  fs::rename(target, backup);
  build_staging(kNew);
  ASSERT_TRUE(install(kNew, true).has_value());
  EXPECT_EQ(read_tree(target), kNew);
  EXPECT_TRUE(transient_entries(root).empty());

  // Stopped before the backup was removed: new copy in place plus backup.
  build_at(backup, kOld);
  EXPECT_FALSE(install(kOld, false).has_value());
  EXPECT_EQ(read_tree(target), kNew);
  EXPECT_TRUE(transient_entries(root).empty());

  // Settling concerns only this skill: another skill's leftovers stay.
  build_at(root / ".norvelta-other.backup", kOld);
  build_at(backup, kOld);
  ASSERT_TRUE(install(kOld, true).has_value());
  EXPECT_EQ(transient_entries(root), std::vector<std::string>{".norvelta-other.backup"});
}

TEST_F(InstallTest, LeftoverSettlingFailuresHaveTheirTexts) {
  auto fail_on = [](std::string op, std::string name) {
    return [op, name](const std::string& o, const std::string& n) { return o == op && n == name ? EBUSY : 0; };
  };
  struct Case {
    const char* label;
    bool target_present;
    bool backup_present;
    std::function<int(const std::string&, const std::string&)> hook;
    std::string text;
  };
  const Case cases[] = {
      {"restore", false, true, fail_on("rename_noreplace", ".norvelta-pdf.backup"),
       "failed to restore an interrupted install: Device or resource busy (os error 16)"},
      {"clean backup", true, true, fail_on("remove_dir", ".norvelta-pdf.backup"),
       "failed to clean an install backup: could not remove " + backup.string() +
           ": Device or resource busy (os error 16)"},
      {"clean staging", true, false, fail_on("remove_dir", ".norvelta-pdf.staging"),
       "failed to clean interrupted install staging: could not remove " + staging.string() +
           ": Device or resource busy (os error 16)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    if (c.target_present) write_file(target / "SKILL.md", "installed");
    if (c.backup_present) write_file(backup / "SKILL.md", "backup");
    write_file(staging / "SKILL.md", "staging");
    InjectingFs injecting;
    injecting.hook = c.hook;
    auto result = install_package_with_overwrite(injecting, root, make_package("pdf", kNew), true);
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error(), c.text) << c.label;
    EXPECT_TRUE(fs::exists(staging)) << c.label;
  }
}

// Stops an install at every file operation in turn, as a crash would, then
// runs the next install of the same skill and checks that the skill's
// folder is always one complete copy and that nothing transient remains.
TEST_F(InstallTest, CrashAtEveryOperationLeavesOneCompleteCopy) {
  for (bool replacement : {false, true}) {
    for (bool settle_with_overwrite : {false, true}) {
      for (std::size_t n = 1;; ++n) {
        SCOPED_TRACE(::testing::Message() << "replacement=" << replacement << " overwrite=" << settle_with_overwrite
                                          << " crash at operation " << n);
        fs::remove_all(root);
        fs::create_directories(root);
        if (replacement) {
          ASSERT_TRUE(install(kOld, false).has_value());
        }

        InjectingFs crashing;
        crashing.crash_at = n;
        auto result = install_package_with_overwrite(crashing, root, make_package("pdf", kNew), true);
        bool crashed = crashing.crashed();

        auto after_crash = read_tree(target);
        if (after_crash) {
          EXPECT_TRUE(*after_crash == kNew || (replacement && *after_crash == kOld)) << "mixed copy";
        }

        auto settled = install(kNew, settle_with_overwrite);
        auto after = read_tree(target);
        ASSERT_TRUE(after.has_value()) << "skill folder missing after the settling install";
        if (settle_with_overwrite || !replacement) {
          EXPECT_EQ(*after, kNew);
        } else {
          EXPECT_TRUE(*after == kNew || *after == kOld) << "mixed copy";
          // Without overwrite an existing copy is refused, a missing one made.
          EXPECT_FALSE(settled.has_value());
        }
        EXPECT_TRUE(transient_entries(root).empty());

        if (!crashed) {
          ASSERT_TRUE(result.has_value()) << result.error();
          EXPECT_GT(n, 10u);  // the loop really walked through the install
          break;
        }
      }
    }
  }
}

// Durability: every staged file and folder and the root are flushed before
// the old copy is moved aside, and the root again after each rename.
TEST_F(InstallTest, FlushesBeforeAndAfterEveryRename) {
  ASSERT_TRUE(install(kOld, false).has_value());
  std::vector<std::string> ops;
  InjectingFs recording;
  recording.hook = [&ops](const std::string& op, const std::string& name) {
    ops.push_back(op + (name.empty() ? "" : " " + name));
    return 0;
  };
  ASSERT_TRUE(install_package_with_overwrite(recording, root, make_package("pdf", kNew), true).has_value());
  auto at = [&](const std::string& op) { return std::find(ops.begin(), ops.end(), op) - ops.begin(); };
  auto move_aside = at("rename_noreplace pdf");
  auto activate = at("rename_noreplace .norvelta-pdf.staging");
  ASSERT_LT(move_aside, activate);
  ASSERT_LT(activate, static_cast<long>(ops.size()) - 1);
  EXPECT_EQ(ops[move_aside - 1], "sync");
  EXPECT_EQ(ops[move_aside + 1], "sync");
  EXPECT_EQ(ops[activate + 1], "sync");
  // One flush per file, per staged folder (b, b/c, the staging folder) and
  // the three of the root.
  long syncs = std::count(ops.begin(), ops.begin() + move_aside, "sync");
  EXPECT_EQ(syncs, static_cast<long>(kNew.size()) + 3 + 1);
  long writes = std::count(ops.begin(), ops.end(), "write_all");
  EXPECT_EQ(writes, static_cast<long>(kNew.size()));
}

// The same for a package of many files in several folders, which the
// installer flushes in batches from several threads: every staged file and
// folder, and the root, must have been flushed when the old copy is moved
// aside; a flush that fails anywhere in a batch fails the install cleanly.
TEST_F(InstallTest, ManyFilesAreAllFlushedBeforeTheOldCopyMovesAside) {
  Tree many = {{"SKILL.md", "many"}};
  for (int i = 0; i < 300; ++i) {
    many["d" + std::to_string(i % 7) + "/e/f" + std::to_string(i) + ".md"] =
        std::string(static_cast<std::size_t>(i), 'x');
  }
  ASSERT_TRUE(install(kOld, false).has_value());
  using Inode = std::pair<dev_t, ino_t>;
  std::set<Inode> synced_at_move;
  auto inode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return Inode{st.st_dev, st.st_ino};
  };
  // Flushed file by file (the file system cannot be flushed as a whole,
  // as while much else waits to be written), and with whole flushes.
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole file system" : "file by file");
    InjectingFs recording;
    int whole_flushes = 0;
    if (whole) {
      recording.real_flush = false;
      recording.flushed_with_file_system = root;
    }
    recording.hook = [&](const std::string& op, const std::string& name) {
      if (op == "rename_noreplace" && name == "pdf") synced_at_move = recording.synced;
      if (op == "sync_file_system") return whole ? (++whole_flushes, 0) : ENOSYS;
      return 0;
    };
    ASSERT_TRUE(install_package_with_overwrite(recording, root, make_package("pdf", many), true).has_value());
    ASSERT_EQ(read_tree(target), many);
    std::size_t entries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
      EXPECT_TRUE(synced_at_move.contains(inode(entry.path()))) << "not flushed: " << entry.path();
      ++entries;
    }
    EXPECT_EQ(entries, many.size() + 14);  // the files and the folders d0..d6, d0/e..d6/e
    EXPECT_TRUE(synced_at_move.contains(inode(target))) << "staging folder not flushed";
    EXPECT_TRUE(synced_at_move.contains(inode(root))) << "root not flushed";
    if (whole) {
      EXPECT_GE(whole_flushes, 1);
    }
  }

  // Flushes 1 to 301 are of files, 302 to 315 of folders; a failed whole
  // flush fails the install the same way.
  Tree changed = many;
  changed["SKILL.md"] = "changed";
  for (int failing : {1, 150, 301, 310, 0}) {
    int syncs = 0;
    InjectingFs failing_fs;
    failing_fs.hook = [&](const std::string& op, const std::string&) {
      if (op == "sync_file_system") return failing == 0 ? EIO : ENOSYS;
      return op == "sync" && ++syncs == failing ? EIO : 0;
    };
    auto result = install_package_with_overwrite(failing_fs, root, make_package("pdf", changed), true);
    ASSERT_FALSE(result.has_value()) << failing;
    EXPECT_EQ(result.error(), "failed to write a Skill file: Input/output error (os error 5)") << failing;
    EXPECT_EQ(read_tree(target), many) << failing;
    EXPECT_TRUE(transient_entries(root).empty()) << failing;
  }
}

// Where the caller allows it, many descriptors are flushed with one flush of
// their file system; a file system that cannot be flushed as a whole is
// flushed file by file, and a failed whole flush is every descriptor's.
TEST_F(InstallTest, FlushAllFlushesTheFileSystemOnlyWhenAllowedAndWorthIt) {
  struct Case {
    const char* label;
    std::size_t files;
    FlushScope scope;
    int whole_answer;  // what sync_file_system answers
    int syncs, whole_flushes, error;
  } cases[] = {
      {"few files", 5, FlushScope::file_system_allowed, 0, 5, 0, 0},
      {"many files, not allowed", 40, FlushScope::descriptors, 0, 40, 0, 0},
      {"many files", 40, FlushScope::file_system_allowed, 0, 0, 1, 0},
      {"no whole flush", 40, FlushScope::file_system_allowed, ENOSYS, 40, 1, 0},
      {"whole flush fails", 40, FlushScope::file_system_allowed, EIO, 0, 1, EIO},
  };
  for (const auto& c : cases) {
    std::atomic<int> syncs{0}, whole{0};
    InjectingFs counting;
    counting.real_flush = false;
    counting.hook = [&](const std::string& op, const std::string&) {
      if (op == "sync") ++syncs;
      if (op != "sync_file_system") return 0;
      ++whole;
      return c.whole_answer;
    };
    std::vector<base::UniqueFd> fds;
    for (std::size_t i = 0; i < c.files; ++i) {
      base::UniqueFd fd;
      ASSERT_EQ(counting.create_new(AT_FDCWD, (root.string() + "/f" + std::to_string(i) + "-" + c.label).c_str(), 0644,
                                    fd),
                0);
      fds.push_back(std::move(fd));
    }
    syncs = 0;
    std::vector<int> errors;
    EXPECT_EQ(flush_all(counting, fds, &errors, c.scope), c.error) << c.label;
    EXPECT_EQ(syncs, c.syncs) << c.label;
    EXPECT_EQ(whole, c.whole_flushes) << c.label;
    EXPECT_EQ(errors, std::vector<int>(c.files, c.error)) << c.label;
    EXPECT_TRUE(fds.empty()) << c.label;
  }
}

TEST(InstallerLock, PoisonedLockFailsWithTheCallersText) {
  struct {
    std::shared_ptr<InstallerLock> installer_lock = std::make_shared<InstallerLock>();
  } state;
  {
    auto guard = take_installer_lock(*state.installer_lock, server::installer_lock_unavailable);
    ASSERT_TRUE(guard.has_value());
  }
  state.installer_lock->poison_for_test();
  for (std::string_view text : {server::installer_lock_unavailable, server::local_installer_lock_unavailable,
                                server::local_operation_lock_unavailable}) {
    auto guard = take_installer_lock(*state.installer_lock, text);
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error(), text);
  }
  EXPECT_EQ(std::string(server::installer_lock_unavailable), "skill installer lock is unavailable");
  EXPECT_EQ(std::string(server::local_installer_lock_unavailable), "local Skill installer lock is unavailable");
  EXPECT_EQ(std::string(server::local_operation_lock_unavailable), "local Skill operation lock is unavailable");

  // A holder unwound by an exception poisons a fresh lock.
  InstallerLock fresh;
  try {
    auto guard = take_installer_lock(fresh, server::installer_lock_unavailable);
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(take_installer_lock(fresh, server::installer_lock_unavailable).error(),
            "skill installer lock is unavailable");
}

// Another process that holds or tries the lock file as a second window of
// the application does: a forked child that only makes system calls, told
// what to do over a pipe ('L' take and hold, 'U' let go, 'T' try once and
// let go), answering one byte each ('1' done, '0' busy).
class OtherProcess {
 public:
  explicit OtherProcess(const fs::path& file) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only this process's own ends: the test's ends would keep the pipe
      // open after the test closes them.
      ::close(to[1]);
      ::close(from[0]);
      int held = -1;
      char command;
      while (::read(to[0], &command, 1) == 1) {
        char answer = '1';
        if (command == 'L') {
          held = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
          if (held < 0 || ::flock(held, LOCK_EX) != 0) answer = '0';
        } else if (command == 'U') {
          ::close(held);
          held = -1;
        } else if (command == 'T') {
          int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
          if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) answer = '0';
          ::close(fd);
        }
        if (::write(from[1], &answer, 1) != 1) break;
      }
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  ~OtherProcess() {
    ::close(to_);
    ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  char ask(char command) {
    char answer = '?';
    if (::write(to_, &command, 1) != 1 || ::read(from_, &answer, 1) != 1) return '?';
    return answer;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// The descriptor of this process that is open on `file`, or -1.
int descriptor_of(const fs::path& file) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == file) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

// The lock file orders this process with another one. While the other
// holds it, a taker here that may not wait longer gives up with the text
// the person sees (and leaves the lock free for the threads here); a taker
// that waits gets the lock once the other lets go; and while it is held
// here, the other cannot take it. The file (made with its folder) is the
// person's alone, and its descriptor is not handed to programs started
// while the lock is held.
TEST(InstallerLock, OrdersProcessesThroughItsFile) {
  TempDir dir;
  const fs::path file = dir.path / "app" / std::string(kInstallerLockFileName);
  InstallerLock impatient(file, std::chrono::milliseconds(0));
  {
    auto first = impatient.take(server::installer_lock_unavailable);
    ASSERT_TRUE(first) << first.error();
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  OtherProcess other(file);
  ASSERT_EQ(other.ask('L'), '1');
  for (int i = 0; i < 2; ++i) {
    auto busy = impatient.take(server::installer_lock_unavailable);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "another Norvelta window is changing Skills; try again in a moment");
  }

  // The waiting taker runs on a thread of its own, which also releases the
  // lock (a mutex is released by the thread that took it); a second process
  // probes the lock meanwhile.
  OtherProcess prober(file);
  InstallerLock patient(file);
  auto waiting = std::async(std::launch::async, [&]() -> std::string {
    auto taken = patient.take(server::installer_lock_unavailable);
    if (!taken) return taken.error();
    std::string faults;
    if (prober.ask('T') != '0') faults += "another process took the lock held here; ";
    int fd = descriptor_of(file);
    if (fd < 0 || (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) faults += "its descriptor is not close-on-exec; ";
    taken->unlock();
    if (descriptor_of(file) != -1) faults += "its descriptor stayed open; ";
    return faults;
  });
  ASSERT_EQ(other.ask('U'), '1');
  EXPECT_EQ(waiting.get(), "");
  EXPECT_EQ(prober.ask('T'), '1');
}

// Threads of one process each open the lock file for themselves, but take
// the process's mutex first: they take turns, and none waits on a file lock
// that another thread of the process holds.
TEST(InstallerLock, ThreadsOfOneProcessTakeTurns) {
  TempDir dir;
  InstallerLock lock(dir.path / std::string(kInstallerLockFileName), std::chrono::milliseconds(0));
  std::atomic<int> inside{0}, most{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto guard = lock.take(server::installer_lock_unavailable);
        if (!guard) {
          ++failures;
          continue;
        }
        int now = ++inside;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace norvelta::skills
