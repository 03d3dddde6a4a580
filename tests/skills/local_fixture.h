#pragma once
// A home folder of the test's own with an index whose machine-wide search is
// a fixed list, shared by the local skill document and Trash suites.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "platform/file_search.h"
#include "skills/installer_lock.h"
#include "skills/local_skills.h"
#include "skills/scanner.h"
#include "skills/skill_index.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace norvelta::skills::testing {

namespace fs = std::filesystem;

// The machine-wide search, answering a fixed list of files.
class FixedSearch final : public platform::FileNameSearch {
 public:
  platform::FileSearchResult find_named(std::string_view) override { return paths; }
  std::vector<fs::path> paths;
};

using test_support::read_file;
using test_support::write_file;

inline std::string skill_document(const std::string& name, const std::string& description,
                                  const std::string& body = "Use it well.\n") {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\n\n" + body;
}

class LocalSkillFixture : public ::testing::Test {
 public:
  void SetUp() override {
    temp = test_support::make_temp_folder("norvelta-local");
    home = temp / "home";
    fs::create_directories(home);
    env.set("HOME", home.string());
    scoped = std::make_unique<base::ScopedEnvironment>(env);
    index = SkillIndexState([this](const fs::path& h) {
      ScanOptions options;
      options.search = &search;
      options.threads = 1;
      return scan_all(h, options);
    });
  }

  void TearDown() override {
    scoped.reset();
    std::error_code ec;
    fs::permissions(temp, fs::perms::owner_all, ec);
    fs::remove_all(temp, ec);
  }

  // Changes an environment variable for the scan and the writability rule.
  void set_env(const std::string& name, const std::string& value) {
    scoped.reset();
    env.set(name, value);
    scoped = std::make_unique<base::ScopedEnvironment>(env);
  }

  fs::path agents_root() const { return home / ".agents" / "skills"; }

  // Writes folder/SKILL.md and returns its path.
  fs::path add_skill(const fs::path& folder, const std::string& content) {
    fs::path file = folder / "SKILL.md";
    write_file(file, content);
    return file;
  }
  fs::path add_skill(const fs::path& folder) {
    return add_skill(folder, skill_document(folder.filename().string(), "Does " + folder.filename().string()));
  }

  // A skill outside every root that only the machine-wide search reports.
  fs::path add_search_only_skill(const fs::path& folder) {
    fs::path file = add_skill(folder);
    search.paths.push_back(file);
    return file;
  }

  fs::path temp;
  fs::path home;
  base::MapEnvironment env;
  std::unique_ptr<base::ScopedEnvironment> scoped;
  FixedSearch search;
  SkillIndexState index;
  InstallerLockHandle lock = std::make_shared<InstallerLock>();
};

}  // namespace norvelta::skills::testing
