#pragma once
// Reading one SKILL.md: locating its YAML front matter, reading the name and
// description from it, and building the skill record the whole program
// passes around. Also the name rules other modules reuse.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/result.h"
#include "skills/front_matter_reader.h"  // SkillMetadata
#include "skills/roots.h"

namespace norvelta::skills {

namespace fs = std::filesystem;

inline constexpr std::string_view skill_file_name = "SKILL.md";
inline constexpr std::string_view unnamed_skill_key = "unnamed-skill";
inline constexpr std::string_view frontmatter_not_closed = "SKILL.md frontmatter is not closed";
inline constexpr std::string_view not_utf8_message = "stream did not contain valid UTF-8";

// The scan reads a SKILL.md whole, but a file larger than this is reported as
// an issue instead of being loaded: a real skill document is a few kilobytes,
// and a multi-gigabyte file found by the machine-wide search must not be
// pulled into memory.
inline constexpr std::size_t scan_read_limit = 16 * 1024 * 1024;
// Issue message for a SKILL.md over scan_read_limit.
extern const std::string too_large_message;

// The YAML block of a document: nullopt when the document has no opening
// "---" line, the text between the opening and the closing line otherwise
// (possibly empty), or the error frontmatter_not_closed. A leading UTF-8
// byte-order mark is skipped.
Result<std::optional<std::string>> frontmatter(std::string_view text);

// Reads a YAML block as SkillMetadata: empty or comment-only gives nothing;
// otherwise one mapping whose "name" and "description" values are scalars
// (text as written; YAML nulls count as absent); other keys are ignored;
// duplicate keys, sequence or mapping values of the two keys, a non-mapping
// top level, nesting deeper than a fixed limit and syntax errors are errors
// whose text names the problem and, where known, its line and column.
Result<SkillMetadata> read_skill_metadata(std::string_view yaml);

// Reads the metadata of a whole SKILL.md document exactly as the scan does,
// so that anything else that must agree with the scan (a package about to
// be installed) uses the very same reading. A document over
// scan_read_limit, one that is not UTF-8, front matter that is not closed
// and YAML that does not read as SkillMetadata each fail with the text the
// scan reports as the file's issue. A document without front matter has
// neither name nor description.
Result<SkillMetadata> read_document_metadata(std::string_view text);

// One skill as the program passes it around. JSON keys in this order:
// skillKey, name, description, path, displayPath, addedAt, sources, portable.
// `symlinked` and `file` are not written.
struct SkillSummary {
  std::string skill_key;
  std::string name;
  std::string description;
  std::string path;          // the SKILL.md path as reached, lossy UTF-8 text
  std::string display_path;  // display_home_path of it
  std::optional<std::uint64_t> added_at;  // milliseconds since the epoch
  std::vector<SkillSource> sources;
  bool portable = false;
  bool symlinked = false;  // reached through a symbolic link (merge rule)
  // The SKILL.md path as raw bytes, so a folder whose name is not valid
  // UTF-8 can still be found again (the text `path` has U+FFFD in it).
  fs::path file;
  bool operator==(const SkillSummary&) const = default;
};
constexpr auto json_fields(base::json::Tag<SkillSummary>) {
  using base::json::field;
  return base::json::fields(field("skillKey", &SkillSummary::skill_key), field("name", &SkillSummary::name),
                            field("description", &SkillSummary::description), field("path", &SkillSummary::path),
                            field("displayPath", &SkillSummary::display_path),
                            field("addedAt", &SkillSummary::added_at), field("sources", &SkillSummary::sources),
                            field("portable", &SkillSummary::portable));
}
using base::json::to_json;

// The SKILL.md of a summary: its raw bytes when known (a folder name that is
// not UTF-8 only survives that way), else its text form.
inline fs::path summary_file(const SkillSummary& summary) {
  return summary.file.empty() ? fs::path(summary.path) : summary.file;
}

// A parsed skill and the key the scan merges it by: the canonical SKILL.md
// path, or the path as given when it cannot be canonicalised.
struct ParsedSkill {
  fs::path key;
  SkillSummary summary;
};

// Reads one SKILL.md (links followed; FIFOs, devices and folders are issues,
// as is a file over scan_read_limit). Never fails outright: every problem is
// one ScanIssue and the skill is left out.
std::expected<ParsedSkill, ScanIssue> parse_skill(const fs::path& home, const fs::path& skill_md, SkillSource source,
                                                  bool symlinked);
// The same for a caller that already knows the canonical SKILL.md path
// (the walk does, for a file reached without any link), which then becomes
// the key as it is; nullopt asks the kernel as above.
std::expected<ParsedSkill, ScanIssue> parse_skill(const fs::path& home, const fs::path& skill_md, SkillSource source,
                                                  bool symlinked, std::optional<fs::path> canonical_path);

// The name of the folder holding `skill_md` when it exists and is valid
// UTF-8, else "unnamed-skill".
std::string skill_key_for(const fs::path& skill_md);

// 1 to 64 bytes of a-z, 0-9 and '-', no '-' at either end, no "--".
bool valid_portable_name(std::string_view name);

// After trimming white space: 1 to 128 characters, none of them a control
// character (U+0000..U+001F, U+007F..U+009F). Invalid UTF-8 is not valid.
bool valid_display_name(std::string_view name);

// Milliseconds since the epoch for a time of `seconds` + `nanoseconds`
// (0..999999999): seconds * 1000 + nanoseconds / 1000000, saturating at the
// largest 64-bit value; nullopt before the epoch.
std::optional<std::uint64_t> epoch_millis(std::int64_t seconds, std::int64_t nanoseconds);

// When a skill file was added: its creation time when the file system
// reports one, else its modification time (links followed); nullopt when
// the metadata cannot be read or the time lies before the epoch.
std::optional<std::uint64_t> added_at(const fs::path& path);

}  // namespace norvelta::skills
