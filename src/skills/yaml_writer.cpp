#include "skills/yaml_writer.h"

#include <array>
#include <cstdio>
#include <vector>

#include "base/text.h"
#include "skills/front_matter.h"

namespace norvelta::skills {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Characters YAML treats as line breaks or byte-order marks besides LF; a
// plain or block scalar cannot carry them unchanged.
bool is_special_break(char32_t c) { return c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0xFEFF; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Words that YAML 1.1 or 1.2 readers (the agents' own, not only ours) take
// as null or a boolean.
bool looks_like_keyword(std::string_view text) {
  static constexpr std::array<std::string_view, 11> words{"null", "~",   "true", "false", "yes", "no",
                                                          "on",   "off", "y",    "n",     ""};
  for (auto word : words) {
    if (ascii_iequals(text, word)) return true;
  }
  return false;
}

// Text that another YAML reader could take as a number (integers, floats,
// hexadecimal, octal, sexagesimal, .inf and .nan). Quoting a little more than
// necessary is harmless; quoting too little changes the value's type.
bool looks_like_number(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
  if (rest.empty()) return false;
  if (rest[0] >= '0' && rest[0] <= '9') return true;
  if (rest[0] == '.' && rest.size() > 1) {
    char next = rest[1];
    if (next >= '0' && next <= '9') return true;
    return ascii_iequals(rest, ".inf") || ascii_iequals(rest, ".nan");
  }
  return false;
}

// Conservative test for a plain scalar: one line, no surrounding white space,
// no control characters, no indicator at the start, no ": " or " #" inside,
// and nothing another reader would type as a number, boolean or null.
bool plain_is_safe(std::string_view text) {
  if (text.empty() || looks_like_keyword(text) || looks_like_number(text)) return false;
  static constexpr std::string_view leading_indicators = "-?:,[]{}#&*!|>'\"%@`";
  if (leading_indicators.find(text.front()) != std::string_view::npos) return false;
  if (text.front() == ' ' || text.back() == ' ' || text.back() == ':') return false;
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = base::next_scalar(text, pos);
    if (is_control(c) || is_special_break(c) || (base::is_white_space(c) && c != ' ')) return false;
  }
  return true;
}

// A literal block ("|-") carries multi-line text when every line is plain
// printable text: no CR or other control character, no special line break,
// a first line that does not start with a space (the block's indentation is
// taken from it), no trailing line break (the "-" chomping drops it), and no
// line that the front-matter reader would take for the closing "---" once
// it is trimmed.
bool literal_is_safe(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return false;
  if (text.front() == ' ' || text.front() == '\n' || text.back() == '\n') return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = base::next_scalar(text, pos);
    if ((is_control(c) && c != '\n') || is_special_break(c)) return false;
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (base::trim_white_space(line) == "---") return false;
    // A line of white space only would be written as indentation plus
    // spaces, which block-scalar readers disagree about; quote instead.
    if (!line.empty() && base::trim_white_space(line).empty()) return false;
    start = end + 1;
  }
  return true;
}

std::string literal_block(std::string_view text) {
  std::string out = "|-\n";
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty()) {
      out += "  ";
      out += line;
    }
    out += '\n';
    start = end + 1;
  }
  out.pop_back();  // the caller ends the entry with its own line break
  return out;
}

// Double-quoted scalar on one line: every character YAML could read
// differently is escaped, so any valid UTF-8 text survives unchanged. U+0085
// is written as \x85: some readers decode the short \N escape to a raw byte.
std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = base::next_scalar(text, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      case 0xFEFF: out += "\\uFEFF"; break;
      default:
        if (is_control(c)) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned>(c));
          out += buffer;
        } else {
          base::append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

// Reads `yaml` (a whole block) back the way a scan would read the document.
Result<SkillMetadata> read_back(const std::string& yaml) {
  std::string document = "---\n" + yaml + "---\n";
  auto block = frontmatter(document);
  if (!block) return fail(block.error());
  if (!*block) return fail("the written front matter has no opening line");
  if (**block != yaml) return fail("the written front matter ends early");
  return read_skill_metadata(**block);
}

}  // namespace

std::string yaml_value(std::string_view text) {
  if (!base::is_valid_utf8(text)) return double_quoted(base::lossy_utf8(text));
  if (plain_is_safe(text)) return std::string(text);
  if (literal_is_safe(text)) return literal_block(text);
  return double_quoted(text);
}

Result<std::string> write_skill_metadata(const NewSkillMetadata& metadata) {
  if (!base::is_valid_utf8(metadata.name) || !base::is_valid_utf8(metadata.description)) {
    return fail("Skill metadata is not valid UTF-8");
  }
  std::string yaml;
  for (auto [key, text] : {std::pair<std::string_view, std::string_view>{"name", metadata.name},
                           std::pair<std::string_view, std::string_view>{"description", metadata.description}}) {
    yaml += key;
    std::string value = yaml_value(text);
    yaml += ": ";
    yaml += value;
    yaml += '\n';
  }
  // The reader is the judge: whatever style was chosen, the block must give
  // back exactly the two texts, or nothing is written.
  auto back = read_back(yaml);
  if (!back) return fail("the written metadata cannot be read back: " + back.error());
  if (back->name != std::optional<std::string>(std::string(metadata.name)) ||
      back->description != std::optional<std::string>(std::string(metadata.description))) {
    return fail("the written metadata does not read back unchanged");
  }
  return yaml;
}

}  // namespace norvelta::skills
