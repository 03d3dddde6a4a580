#pragma once
// A skill index whose scan parses exactly the SKILL.md files a test has
// registered, afresh on every scan, so tests control what the index holds
// without a real walk of the home folder.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "skills/front_matter.h"
#include "skills/skill_index.h"

namespace norvelta::test_support {

class RegisteredIndex {
 public:
  // Registers `file` as found in `source`; the next lookup scans again and
  // sees it. Answers the path as the commands take it.
  std::string add(const std::filesystem::path& file, skills::SkillSource source) {
    files_->emplace_back(file, source);
    state.invalidate();
    return file.native();
  }

  // How many scans the index has run.
  int scans() const { return *scans_; }

 private:
  std::shared_ptr<std::vector<std::pair<std::filesystem::path, skills::SkillSource>>> files_ =
      std::make_shared<std::vector<std::pair<std::filesystem::path, skills::SkillSource>>>();
  std::shared_ptr<int> scans_ = std::make_shared<int>(0);

 public:
  skills::SkillIndexState state{[files = files_, scans = scans_](const std::filesystem::path& home) {
    ++*scans;
    skills::SkillScanResult result;
    for (const auto& [file, source] : *files) {
      auto parsed = skills::parse_skill(home, file, source, false);
      if (parsed) result.skills.push_back(parsed->summary);
    }
    return result;
  }};
};

}  // namespace norvelta::test_support
