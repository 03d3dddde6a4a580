// libFuzzer target for SKILL.md front matter: locating the block and reading
// the metadata must never crash, hang or exhaust the stack, and whatever it
// accepts must be valid UTF-8 (it ends up in JSON sent to the interface).
// Build and run: see tools/fuzz/README.md.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "skills/front_matter_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view block;
  auto shape = norvelta::skills::locate_frontmatter(text, block);
  if (shape != norvelta::skills::FrontmatterShape::block) {
    // Feed the whole input to the reader as well, so the YAML side is
    // exercised even by inputs without a fence.
    block = text;
  } else if (block.data() < text.data() || block.data() + block.size() > text.data() + text.size()) {
    std::abort();  // the block must lie inside the text
  }
  norvelta::skills::SkillMetadata metadata;
  std::string error;
  if (norvelta::skills::read_metadata_into(block, metadata, error)) {
    for (const auto* value : {&metadata.name, &metadata.description}) {
      if (*value && !norvelta::base::is_valid_utf8(**value)) std::abort();
    }
  } else if (error.empty()) {
    std::abort();  // every failure names its problem
  }
  return 0;
}
