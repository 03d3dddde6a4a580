#pragma once
// Writes the front matter of a new skill: a block mapping with exactly the
// keys `name` and `description`, in this order. Each value gets the plainest
// style that reads back as the very same text: plain where that is safe, a
// literal block for multi-line text that a block can carry, double quotes
// with escapes otherwise. The written block is read back with the program's
// own front-matter reader before it is handed out, so a document the writer
// produces never shows other metadata than the one it was given.
#include <string>
#include <string_view>

#include "base/result.h"

namespace norvelta::skills {

// The front matter of a new skill; the texts are borrowed.
struct NewSkillMetadata {
  std::string_view name;
  std::string_view description;
};

// "name: <value>\ndescription: <value>\n" (no document markers), or an error
// text when the values cannot be written so that they read back unchanged.
[[nodiscard]] Result<std::string> write_skill_metadata(const NewSkillMetadata& metadata);

// One value as written after "<key>: " (including the line breaks of a
// literal block). Exposed for tests.
std::string yaml_value(std::string_view text);

}  // namespace norvelta::skills
