#pragma once
// Where agent skills live: the configured skill roots below the home folder
// (plus the two folders the agents' config-directory variables can name), the
// records that report roots and non-fatal scan problems to the interface, and
// the two path helpers the whole skill library shares.
//
// Every function receives the home folder as an argument; none reads HOME.
// All of them are blocking file-system code, free of shared state.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"

namespace norvelta::skills {

namespace fs = std::filesystem;

// The agent a skill root belongs to. The declaration order is the order the
// interface lists sources in; `other` marks folders found only by the
// machine-wide search, every other value is a configured (writable) source.
enum class SkillSource { agents, cursor, claude, codebuddy, workbuddy, codex_legacy, other };

inline constexpr std::array<SkillSource, 7> kSkillSources = {SkillSource::agents,    SkillSource::cursor,
                                                             SkillSource::claude,    SkillSource::codebuddy,
                                                             SkillSource::workbuddy, SkillSource::codex_legacy,
                                                             SkillSource::other};

// JSON string of a source: "agents", "cursor", "claude", "codebuddy",
// "workbuddy", "codexLegacy", "other".
std::string_view skill_source_name(SkillSource source);
// The inverse of skill_source_name; nullopt for any other text.
std::optional<SkillSource> skill_source_from_name(std::string_view name);
// Its names for the JSON layer.
inline auto json_enum(base::json::Tag<SkillSource>) { return base::json::enum_names(kSkillSources, skill_source_name); }

template <class BasicJson>
  requires std::is_same_v<BasicJson, nlohmann::json> || std::is_same_v<BasicJson, nlohmann::ordered_json>
void to_json(BasicJson& j, SkillSource source) {
  j = std::string(skill_source_name(source));
}

// One row of the compiled-in root table: a source and the path components
// of its folder below the home folder.
struct ConfiguredRootEntry {
  SkillSource source;
  std::array<std::string_view, 2> components;
};

inline constexpr std::array<ConfiguredRootEntry, 6> configured_root_table{{
    {SkillSource::agents, {".agents", "skills"}},
    {SkillSource::cursor, {".cursor", "skills"}},
    {SkillSource::claude, {".claude", "skills"}},
    {SkillSource::codebuddy, {".codebuddy", "skills"}},
    {SkillSource::workbuddy, {".workbuddy", "skills"}},
    {SkillSource::codex_legacy, {".codex", "skills"}},
}};

// A root as reported to the interface. JSON keys in this order: source,
// path, absolutePath, exists.
struct SkillRoot {
  SkillSource source = SkillSource::other;
  std::string path;           // display form (display_home_path)
  std::string absolute_path;  // the path as built, as lossy UTF-8 text
  bool exists = false;        // exists and is a directory, links followed
  bool operator==(const SkillRoot&) const = default;
};
constexpr auto json_fields(base::json::Tag<SkillRoot>) {
  using base::json::field;
  return base::json::fields(field("source", &SkillRoot::source), field("path", &SkillRoot::path),
                            field("absolutePath", &SkillRoot::absolute_path), field("exists", &SkillRoot::exists));
}

// A non-fatal scan problem. JSON keys in this order: path, message.
struct ScanIssue {
  std::string path;
  std::string message;
  bool operator==(const ScanIssue&) const = default;
};
constexpr auto json_fields(base::json::Tag<ScanIssue>) {
  using base::json::field;
  return base::json::fields(field("path", &ScanIssue::path), field("message", &ScanIssue::message));
}

// nlohmann writes the declared records of this namespace through their
// field lists.
using base::json::to_json;

// A configured root: its source and its folder as built (not canonical).
struct ConfiguredRoot {
  SkillSource source;
  fs::path path;
  bool operator==(const ConfiguredRoot&) const = default;
};

// The configured roots in table order, then CLAUDE_CONFIG_DIR/skills and
// CODEBUDDY_CONFIG_DIR/skills when those variables hold absolute paths,
// without duplicates (same source and same canonical folder; the first
// occurrence stays). A relative variable appends an issue to `issues`
// ("<NAME> must be an absolute path") and adds no root.
std::vector<ConfiguredRoot> configured_roots(const fs::path& home, std::vector<ScanIssue>& issues);

// The folders of configured_roots, in the same order, issues dropped: the
// only folders under which a scanned skill may be changed.
std::vector<fs::path> mutable_roots(const fs::path& home);

// "~", "~/a/b" below the home folder (compared component by component), or
// the whole path as text elsewhere; invalid UTF-8 shows as U+FFFD.
std::string display_home_path(const fs::path& home, const fs::path& path);

// Whether `path` passes through a symbolic link below the home folder (or,
// outside it, below the path's grandparent). Missing entries are not an
// error; any other lstat failure is returned as its errno.
std::expected<bool, int> path_contains_symlink(const fs::path& home, const fs::path& path);

// A scan issue for `path` from an errno value: "Permission denied (os error 13)".
ScanIssue issue(const fs::path& path, int error);
// A scan issue for `path` with a ready message (errors that carry no OS code,
// or OS error texts already formatted by base helpers).
ScanIssue issue(const fs::path& path, std::string message);

}  // namespace norvelta::skills
