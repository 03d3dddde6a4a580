// libFuzzer target for SKILL.md front matter: locating the block and reading
// the metadata must never crash, hang or exhaust the stack, whatever it
// accepts must be valid UTF-8 (it ends up in JSON sent to the interface),
// and the plain shortcut must give exactly the YAML library's answer
// whenever it takes an input (and the reader as a whole always must).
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
  // The text helpers meet the same raw bytes (the editor hands over any
  // text): they must stay inside the input whatever it holds.
  std::string trimmed = norvelta::base::trim_white_space(text);
  if (trimmed.size() > text.size()) std::abort();
  if (norvelta::base::compare_utf16(text, text) != 0) std::abort();
  (void)norvelta::base::compare_utf16(text, block);
  std::string decoded;
  for (std::size_t pos = 0; pos < text.size();) {
    norvelta::base::append_utf8(decoded, norvelta::base::next_scalar(text, pos));
  }
  if (decoded != norvelta::base::lossy_utf8(text)) std::abort();  // one U+FFFD per maximal subpart

  norvelta::skills::SkillMetadata metadata;
  std::string error;
  bool read = norvelta::skills::read_metadata_into(block, metadata, error);
  if (read) {
    for (const auto* value : {&metadata.name, &metadata.description}) {
      if (*value && !norvelta::base::is_valid_utf8(**value)) std::abort();
    }
  } else if (error.empty()) {
    std::abort();  // every failure names its problem
  }

  norvelta::skills::SkillMetadata library;
  std::string library_error;
  bool library_read = norvelta::skills::read_metadata_with_library(block, library, library_error);
  if (read != library_read || metadata != library || error != library_error) std::abort();
  norvelta::skills::SkillMetadata plain;
  if (norvelta::skills::read_plain_metadata(block, plain) && (!library_read || plain != library)) std::abort();
  return 0;
}
