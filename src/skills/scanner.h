#pragma once
// The skill scan: which skills are on this machine, and where. It walks
// every configured skill root, merges finds of one and the same file, then
// asks the machine-wide file-name search for every SKILL.md and adds the ones
// the walk missed under the source "other". When the search cannot be used it
// walks the whole home folder instead, with a cap. Problems never stop a
// scan; they become ScanIssue records in the result. Nothing in the user's
// Trash is ever reported: a trashed skill stays trashed until restored.
//
// Reading and parsing the SKILL.md files is spread over a few threads, but
// every result is merged in the order the walk met it, so the outcome is the
// same as that of a single-threaded scan.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "platform/file_search.h"
#include "skills/front_matter.h"
#include "skills/roots.h"

namespace norvelta::skills {

namespace fs = std::filesystem;

inline constexpr std::string_view norvelta_folder_prefix = ".norvelta-";
// The texts of the issues that carry no file path. A search tool that
// cannot be started is reported at the tool's own path.
inline constexpr std::string_view search_failed_path = "/";
inline constexpr std::string_view search_failed_prefix = "Spotlight scan failed with status ";
inline constexpr std::string_view home_walk_cap_path = "~";
inline constexpr std::string_view home_walk_cap_message = "Full scan stopped after 500000 directories";
inline constexpr std::size_t home_walk_cap = 500000;
// The fallback walk also ends after this long, so that a home folder full
// of slow storage cannot hold a scan (and the library view) for ever.
inline constexpr std::chrono::milliseconds home_walk_time_budget{60'000};
inline constexpr std::string_view home_walk_time_message = "Full scan stopped after 60 seconds";

struct SkillScanResult {
  std::vector<SkillSummary> skills;
  std::vector<SkillRoot> roots;
  std::vector<ScanIssue> issues;
  bool operator==(const SkillScanResult&) const = default;
};
constexpr auto json_fields(base::json::Tag<SkillScanResult>) {
  using base::json::field;
  return base::json::fields(field("skills", &SkillScanResult::skills), field("roots", &SkillScanResult::roots),
                            field("issues", &SkillScanResult::issues));
}
using base::json::to_json;

// Knobs of one scan; production uses the defaults.
struct ScanOptions {
  // The machine-wide search; null means the system's.
  platform::FileNameSearch* search = nullptr;
  // How many folders the fallback home walk lists at most. Tests lower it;
  // the issue text always names the production cap.
  std::size_t home_walk_cap = skills::home_walk_cap;
  // How long the fallback home walk may run. Tests lower it; the issue text
  // always names the production budget.
  std::chrono::milliseconds home_walk_time_budget = skills::home_walk_time_budget;
  // The machine's mount points, which the home walk never enters; nullopt
  // reads this process's mount table.
  std::optional<std::vector<std::string>> mount_points;
  // Threads that read and parse SKILL.md files; 0 picks a number from the
  // machine's cores.
  unsigned threads = 0;
};

// Working state of one scan: skills by key path (canonical SKILL.md path),
// kept in the order first inserted so that every later step is
// deterministic. Hashed by the key's bytes: scans hold tens of thousands of
// skills, and path-wise tree lookups were a large part of a scan's time.
class SkillMap {
 public:
  using Entry = std::pair<fs::path, SkillSummary>;
  SkillSummary* find(const fs::path& key);
  bool contains(const fs::path& key) const { return index_.contains(key.native()); }
  // Adds the skill unless the key is present; answers whether it did.
  bool insert(fs::path key, SkillSummary skill);
  // Room for `count` skills, so that growing never moves the records.
  void reserve(std::size_t count) {
    entries_.reserve(count);
    index_.reserve(count);
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::iterator begin() { return entries_.begin(); }
  std::vector<Entry>::iterator end() { return entries_.end(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};
// Canonical folder path -> whether it was reached through a symbolic link.
using VisitedFolders = std::unordered_map<std::string, bool>;

// The full scan: configured roots, then the machine-wide search, then the
// order by lower-cased name and path.
SkillScanResult scan_all(const fs::path& home, const ScanOptions& options = {});

// First stage of scan_all: the configured roots alone. Skills are in walk
// order: root by root, each root's skills in the order its walk met them
// (not yet sorted by name).
SkillScanResult scan_home(const fs::path& home, const ScanOptions& options = {});

// Walks one folder and everything below it that is not a skill folder,
// parsing every SKILL.md found into `skills` and recording problems in
// `issues` in walk order. Deep trees use a heap stack, not the thread's.
void walk_root(const fs::path& home, const fs::path& folder, SkillSource source, bool symlinked,
               VisitedFolders& visited, SkillMap& skills, std::vector<ScanIssue>& issues,
               const ScanOptions& options = {});

// Adds one parsed skill: a direct find beats one reached through a link, a
// portable one beats a non-portable one, otherwise the first stays; the
// survivor carries the sources of both, earlier ones first.
void merge_skill(SkillMap& skills, fs::path key, SkillSummary skill);

// SKILL.md paths from the machine-wide search; when it cannot be used, the
// paths of discover_home_files, after one issue unless no search tool is
// installed at all. Paths inside the user's Trash are left out.
std::vector<fs::path> discover_skill_files(const fs::path& home, std::vector<ScanIssue>& issues,
                                           const ScanOptions& options = {});

// Regular files named SKILL.md found by walking the home folder without
// following links, at most `options.home_walk_cap` folders and for at most
// `options.home_walk_time_budget`. The walk stays on the home folder's file
// system (a network share mounted below it may hang) and never enters the
// user's Trash folders.
std::vector<fs::path> discover_home_files(const fs::path& home, std::vector<ScanIssue>& issues,
                                          const ScanOptions& options = {});

// Whether `path` lies in one of the user's Trash folders: the home Trash
// ($XDG_DATA_HOME/Trash, by default ~/.local/share/Trash) or a volume's
// .Trash/<uid> or .Trash-<uid>.
bool in_user_trash(const fs::path& home, const fs::path& path);

}  // namespace norvelta::skills
