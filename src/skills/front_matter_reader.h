#pragma once
// The parsing core of SKILL.md front matter: locating the YAML block and
// reading the name and description from it. It depends on nothing but the
// text helpers and yaml-cpp, so the fuzz target can build it with clang
// (whose C++ library support lacks std::expected); front_matter.h wraps it in
// the Result-returning interface the rest of the program uses.
#include <optional>
#include <string>
#include <string_view>

namespace norvelta::skills {

// The recognised keys of the front matter. Absent when not given or null.
struct SkillMetadata {
  std::optional<std::string> name;
  std::optional<std::string> description;
  bool operator==(const SkillMetadata&) const = default;
};

enum class FrontmatterShape { none, block, not_closed };

// Finds the YAML block of `text`; `block` views into `text` and is set only
// for FrontmatterShape::block.
FrontmatterShape locate_frontmatter(std::string_view text, std::string_view& block);

// Reads `yaml` into `out`; on failure returns false and sets `error` to a
// message naming the problem and, where known, its line and column.
// Plainly simple front matter is read directly (read_plain_metadata), the
// rest by the YAML library (read_metadata_with_library); the answer is the
// same either way.
bool read_metadata_into(std::string_view yaml, SkillMetadata& out, std::string& error);

// The shortcut for the common shape of front matter: lines of `key: value`
// at the start of the line with a plain key and a plain one-line value,
// blank lines and whole-line comments. Answers false, leaving `out` as it
// was, for anything else (quotes, block and flow collections, block
// scalars, anchors, tags, continued lines, tabs, repeated keys, null words,
// characters YAML treats specially); the library then decides.
bool read_plain_metadata(std::string_view yaml, SkillMetadata& out);

// The YAML library's reading alone, with read_metadata_into's contract.
bool read_metadata_with_library(std::string_view yaml, SkillMetadata& out, std::string& error);

}  // namespace norvelta::skills
