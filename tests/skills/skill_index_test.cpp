#include "skills/skill_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/paths.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace norvelta::skills {
namespace {

namespace fs = std::filesystem;

class EmptySearch : public platform::FileNameSearch {
 public:
  platform::FileSearchResult find_named(std::string_view) override { return std::vector<fs::path>{}; }
};

class SkillIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = test_support::make_temp_folder("index-test");
    home_ = base_ / "home";
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path skill(const fs::path& folder, std::string_view name) {
    fs::create_directories(folder);
    std::ofstream(folder / "SKILL.md") << "---\nname: " << name << "\ndescription: d\n---\n";
    return folder / "SKILL.md";
  }
  fs::path agents() const { return home_ / ".agents" / "skills"; }

  // An index whose scans are counted and use no machine-wide search.
  SkillIndexState counted_index() {
    return SkillIndexState([this](const fs::path& home) {
      ++scans_;
      ScanOptions options;
      options.search = &search_;
      return scan_all(home, options);
    });
  }

  fs::path base_, home_;
  EmptySearch search_;
  std::atomic<int> scans_{0};
  base::MapEnvironment env_;
  base::ScopedEnvironment scoped_{env_};
};

TEST_F(SkillIndexTest, FindRefusesPathsThatAreNotAbsoluteSkillMdWithoutScanning) {
  auto index = counted_index();
  for (std::string_view bad : {"SKILL.md", "relative/SKILL.md", "/a/skill.md", "/a/SKILL.md/..", "/", ""}) {
    auto found = index.find(home_, bad);
    ASSERT_FALSE(found) << bad;
    EXPECT_EQ(found.error(), "Skill path must be an absolute SKILL.md path") << bad;
  }
  EXPECT_EQ(scans_, 0);
}

TEST_F(SkillIndexTest, FindScansOnceThenAnswersFromMemory) {
  auto file = skill(agents() / "one", "One");
  auto index = counted_index();
  EXPECT_FALSE(index.cached_scan());
  auto found = index.find(home_, file.string());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->summary.name, "One");
  EXPECT_TRUE(found->in_configured_root);
  EXPECT_EQ(found->canonical_path, fs::canonical(file));
  EXPECT_EQ(scans_, 1);

  // Doubled and trailing separators and "." components name the same entry.
  auto text = file.string();
  auto doubled = text;
  doubled.replace(doubled.find("/.agents"), 1, "//");
  auto dotted = text;
  dotted.replace(dotted.find("/one/"), 5, "/one/./");
  for (const auto& variant : {doubled, text + "/", dotted}) {
    auto again = index.find(home_, variant);
    ASSERT_TRUE(again) << variant << ": " << again.error();
    EXPECT_EQ(again->summary.path, text);
  }
  EXPECT_EQ(scans_, 1);

  auto missing = index.find(home_, (agents() / "none" / "SKILL.md").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Skill was not found by the local scanner");
  EXPECT_TRUE(index.cached_scan());  // the snapshot stays
  EXPECT_EQ(scans_, 1);
}

TEST_F(SkillIndexTest, CachedScansIgnoreTheDiskUntilForced) {
  skill(agents() / "one", "One");
  auto index = counted_index();
  auto first = index.scan(home_, false);
  skill(agents() / "two", "Two");
  EXPECT_EQ(index.scan(home_, false), first);
  EXPECT_EQ(scans_, 1);
  auto forced = scan_skills_blocking(index, home_, true);
  EXPECT_EQ(forced.skills.size(), 2u);
  EXPECT_EQ(*index.cached_scan(), forced);
  EXPECT_EQ(scans_, 2);
}

TEST_F(SkillIndexTest, RevalidationFailuresDropTheSnapshot) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> change;
    std::string error;
  } cases[] = {
      {"removed", [](const fs::path& folder) { fs::remove(folder / "SKILL.md"); },
       "failed to inspect indexed SKILL.md: No such file or directory (os error 2)"},
      {"replaced by a folder",
       [](const fs::path& folder) {
         fs::remove(folder / "SKILL.md");
         fs::create_directory(folder / "SKILL.md");
       },
       "Indexed SKILL.md is no longer a file"},
      {"replaced by a new file",
       [](const fs::path& folder) {
         std::ofstream(folder / "SKILL.md.new") << "---\nname: New\n---\n";
         fs::rename(folder / "SKILL.md.new", folder / "SKILL.md");
       },
       "Skill file changed since the last local scan; refresh and try again"},
      {"folder swapped for a link",
       [this](const fs::path& folder) {
         fs::rename(folder, base_ / "moved");
         fs::create_directory_symlink(base_ / "moved", folder);
       },
       "Skill path changed since the last local scan; refresh and try again"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_);
    fs::remove_all(base_ / "moved");
    auto file = skill(agents() / "one", "One");
    auto index = counted_index();
    scans_ = 0;
    ASSERT_TRUE(index.find(home_, file.string())) << c.what;
    c.change(agents() / "one");
    auto found = index.find(home_, file.string());
    ASSERT_FALSE(found) << c.what;
    EXPECT_EQ(found.error(), c.error) << c.what;
    EXPECT_FALSE(index.cached_scan()) << c.what;
    index.scan(home_, false);
    EXPECT_EQ(scans_, 2) << c.what;
  }
}

TEST_F(SkillIndexTest, SkillGoneBeforeTheSnapshotIsInTheResultButNotFound) {
  auto file = skill(agents() / "one", "One");
  SkillIndexState index([&](const fs::path& home) {
    ScanOptions options;
    options.search = &search_;
    auto result = scan_all(home, options);
    fs::remove(file);
    return result;
  });
  EXPECT_EQ(index.scan(home_, false).skills.size(), 1u);
  auto found = index.find(home_, file.string());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Skill was not found by the local scanner");
}

TEST_F(SkillIndexTest, PoisonedIndexScansEveryTimeAndStoresNothing) {
  auto file = skill(agents() / "one", "One");
  auto index = counted_index();
  index.scan(home_, false);
  index.poison_for_test();
  EXPECT_FALSE(index.cached_scan());
  EXPECT_EQ(index.scan(home_, false).skills.size(), 1u);
  EXPECT_EQ(index.scan(home_, false).skills.size(), 1u);
  EXPECT_EQ(scans_, 3);
  auto found = index.find(home_, file.string());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "local Skill index is unavailable");
  EXPECT_EQ(scans_, 4);  // find scans first, as with an empty index
  index.invalidate();    // no effect, no crash
  EXPECT_FALSE(index.cached_scan());
}

TEST_F(SkillIndexTest, ScanThatBeganBeforeAnInvalidationDoesNotStore) {
  skill(agents() / "one", "One");
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false, release = false;
  SkillIndexState index([&](const fs::path& home) {
    {
      std::unique_lock lock(mutex);
      started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    ScanOptions options;
    options.search = &search_;
    return scan_all(home, options);
  });
  auto pending = std::async(std::launch::async, [&] { return index.scan(home_, true); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return started; }));
  }
  index.invalidate();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(pending.get().skills.size(), 1u);  // the caller still gets its result
  EXPECT_FALSE(index.cached_scan());            // but it was not stored
  EXPECT_EQ(index.scan(home_, false).skills.size(), 1u);
  EXPECT_TRUE(index.cached_scan());  // a scan begun afterwards stores again
}

// A second caller meets the first one's scan while it is still walking.
// Whether it waits for that scan or walks itself depends on what it asked
// for and on what happened since the first scan began.
TEST_F(SkillIndexTest, ARunningScanIsSharedOnlyWithCallersItCanAnswer) {
  skill(agents() / "one", "One");
  struct Case {
    const char* what;
    bool force;
    bool invalidate_first;
    int scans;
  };
  for (const Case& c : {Case{"a cached-or-new request waits for it", false, false, 1},
                        Case{"a forced request walks itself", true, false, 2},
                        Case{"after an invalidation, a request walks itself", false, true, 2}}) {
    SCOPED_TRACE(c.what);
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    bool release = false;
    std::atomic<int> scans{0};
    SkillIndexState index([&](const fs::path& home) {
      ++scans;
      {
        std::unique_lock lock(mutex);
        ++started;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      }
      ScanOptions options;
      options.search = &search_;
      return scan_all(home, options);
    });
    auto first = std::async(std::launch::async, [&] { return index.scan(home_, false); });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return started == 1; }));
    }
    if (c.invalidate_first) index.invalidate();
    auto second = std::async(std::launch::async, [&] { return index.scan(home_, c.force); });
    if (c.scans == 2) {
      // The second caller's own walk has begun before anything is released.
      std::unique_lock lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return started == 2; }));
    } else {
      // Nothing shows the caller reaching the running scan; give it a
      // moment (had it walked itself, the count below would say so).
      (void)second.wait_for(std::chrono::milliseconds(100));
    }
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    cv.notify_all();
    EXPECT_EQ(first.get().skills.size(), 1u);
    EXPECT_EQ(second.get().skills.size(), 1u);
    EXPECT_EQ(scans, c.scans);
    // A request after both finished answers from memory.
    EXPECT_EQ(index.scan(home_, false).skills.size(), 1u);
    EXPECT_EQ(scans, c.scans);
  }
}

TEST_F(SkillIndexTest, FindAnswersFromItsOwnScanWhenAnInvalidationRacedIt) {
  // Another command drops the snapshot while the scan that find started is
  // running: that scan is not stored, yet find still sees the skill in it.
  auto file = skill(agents() / "one", "One");
  const SkillIndexState* self = nullptr;
  SkillIndexState index([&](const fs::path& home) {
    ++scans_;
    self->invalidate();
    ScanOptions options;
    options.search = &search_;
    return scan_all(home, options);
  });
  self = &index;
  auto found = index.find(home_, file.string());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->summary.name, "One");
  EXPECT_FALSE(index.cached_scan());
  auto missing = index.find(home_, (agents() / "two" / "SKILL.md").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Skill was not found by the local scanner");
  EXPECT_EQ(scans_, 2);
}

// Other commands (installs, saves, moves to the Trash, syncs) drop the
// snapshot while lookups and listings run. A lookup must answer from one
// snapshot from start to end: a skill that exists is found and one that does
// not is reported missing, whatever was dropped or stored meanwhile. Each
// reader lists the library (as its page does) and then looks a skill up;
// every lookup, once it holds its snapshot, waits for the writer's next
// invalidation, so each one meets the race.
TEST_F(SkillIndexTest, LookupsHoldOneSnapshotWhileOtherCommandsInvalidate) {
  auto one = skill(agents() / "one", "One");
  auto two = skill(home_ / ".claude" / "skills" / "two", "Two");
  struct Case {
    std::string path;
    std::string answer;  // the skill's name, or the error
  };
  std::string doubled = one.string();
  doubled.replace(doubled.find("/.agents"), 1, "//");
  const std::vector<Case> cases = {
      {one.string(), "One"},
      {two.string(), "Two"},
      {doubled, "One"},
      {(agents() / "none" / "SKILL.md").string(), "Skill was not found by the local scanner"},
  };
  auto index = counted_index();

  // The writer invalidates in a loop, at once when a lookup waits for it.
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t invalidations = 0;
  bool wanted = false, stop = false;
  index.set_lookup_hook_for_test([&] {
    std::unique_lock lock(mutex);
    std::uint64_t seen = invalidations;
    wanted = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return invalidations != seen || stop; });
  });
  std::thread writer([&] {
    std::unique_lock lock(mutex);
    while (!stop) {
      changed.wait_for(lock, std::chrono::milliseconds(2), [&] { return wanted || stop; });
      wanted = false;
      index.invalidate();
      ++invalidations;
      changed.notify_all();
    }
  });
  std::atomic<bool> listing{true};
  std::atomic<int> short_listings{0};
  std::thread lister([&] {
    while (listing) {
      if (index.scan(home_, false).skills.size() != 2u) ++short_listings;
    }
  });

  constexpr int kReaders = 4;
  constexpr int kRounds = 10;
  std::mutex wrong_mutex;
  std::vector<std::string> wrong;
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
          const Case& c = cases[(i + static_cast<std::size_t>(r)) % cases.size()];
          if (index.scan(home_, false).skills.size() != 2u) ++short_listings;
          auto found = index.find(home_, c.path);
          std::string answer = found ? found->summary.name : found.error();
          if (answer != c.answer) {
            std::lock_guard hold(wrong_mutex);
            wrong.push_back(c.path + ": " + answer);
          }
        }
      }
    });
  }
  for (auto& reader : readers) reader.join();
  listing = false;
  lister.join();
  {
    std::lock_guard lock(mutex);
    stop = true;
    changed.notify_all();
  }
  writer.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << kReaders * kRounds * cases.size()
                             << " answers wrong, the first: " << wrong.front();
  EXPECT_EQ(short_listings, 0);
}

TEST_F(SkillIndexTest, OtherSkillsAndNonUtf8FoldersAreIndexed) {
  auto odd = skill(agents() / "bad\xFF", "Odd");
  auto outside = skill(home_ / "proj" / "tool", "Tool");
  struct OneResult : platform::FileNameSearch {
    fs::path file;
    platform::FileSearchResult find_named(std::string_view) override { return std::vector<fs::path>{file}; }
  } search;
  search.file = outside;
  SkillIndexState index([&](const fs::path& home) {
    ScanOptions options;
    options.search = &search;
    return scan_all(home, options);
  });
  auto found = index.find(home_, outside.string());
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(found->in_configured_root);
  // The text path carries U+FFFD; the lookup by that text still reaches the
  // raw-byte file and revalidates it.
  auto by_text = index.find(home_, base::path_text(odd));
  ASSERT_TRUE(by_text) << by_text.error();
  EXPECT_EQ(by_text->summary.file, odd);
}

}  // namespace
}  // namespace norvelta::skills
