#include "skills/front_matter_reader.h"

#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "base/text.h"

namespace norvelta::skills {

namespace {

// Removes trailing carriage returns and line feeds, then trims white space.
std::string_view strip_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

bool is_fence(std::string_view line) {
  line = strip_line(line);
  // Cheap rejection before the Unicode trim: a fence line is short.
  if (line.find("---") == std::string_view::npos) return false;
  if (!base::is_valid_utf8(line)) {
    // Only valid UTF-8 reaches the scan, but the editor may hand us any
    // text; compare the bytes after trimming ASCII white space then.
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line == "---";
  }
  return base::trim_white_space(line) == "---";
}

// ---- YAML reading -------------------------------------------------------

// Deepest nesting of sequences and mappings the reader accepts. The parser
// recurses once per level, so without a bound a document of a few thousand
// "[" characters could exhaust a worker thread's stack; real front matter
// nests one or two levels.
constexpr int max_nesting = 64;

// Thrown from the event handler to stop the parser at the first problem.
struct MetadataError {
  std::string message;
};

std::string at(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

// yaml-cpp 0.7 decodes the escapes "\\N" and "\\_" of double-quoted scalars
// to the single bytes 0x85 and 0xA0 instead of the UTF-8 forms of U+0085 and
// U+00A0. The input was valid UTF-8, so such a stray byte can only come from
// one of those escapes; encode it properly (and replace anything else that
// is not UTF-8) so that no invalid text reaches the JSON written later.
std::string repair_scalar(const std::string& value) {
  if (base::is_valid_utf8(value)) return value;
  std::string out;
  out.reserve(value.size() + 8);
  std::size_t i = 0;
  while (i < value.size()) {
    unsigned char b = static_cast<unsigned char>(value[i]);
    std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (length != 0 && i + length <= value.size() && base::is_valid_utf8(std::string_view(value).substr(i, length))) {
      out.append(value, i, length);
      i += length;
    } else if (b == 0x85 || b == 0xA0) {
      base::append_utf8(out, b);
      ++i;
    } else {
      base::append_utf8(out, 0xFFFD);
      ++i;
    }
  }
  return out;
}

enum class NodeKind { null, scalar, sequence, mapping };

struct AnchoredNode {
  NodeKind kind;
  std::string text;
};

std::string describe(NodeKind kind, std::string_view text) {
  switch (kind) {
    case NodeKind::null: return "unit value";
    case NodeKind::scalar: return fmt::format("string \"{}\"", text);
    case NodeKind::sequence: return "sequence";
    case NodeKind::mapping: return "map";
  }
  return "value";
}

// Builds SkillMetadata straight from the parser's events, so that nesting is
// bounded while parsing (before the parser recurses further) and duplicate
// keys, which the node API would hide, are seen.
class MetadataReader : public YAML::EventHandler {
 public:
  SkillMetadata metadata;
  bool saw_document_node = false;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    remember(anchor, NodeKind::null, {});
    node(mark, NodeKind::null, {});
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto found = anchors_.find(anchor);
    if (found == anchors_.end()) throw MetadataError{"unknown anchor" + at(mark)};
    NodeKind kind = found->second.kind;
    // An alias of a collection stands for the whole collection; as a value
    // being skipped it opens nothing, so it is handled as a leaf.
    node(mark, kind, found->second.text, /*leaf=*/true);
  }

  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, const std::string& raw) override {
    std::string value = repair_scalar(raw);
    remember(anchor, NodeKind::scalar, value);
    node(mark, NodeKind::scalar, value);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    remember(anchor, NodeKind::sequence, {});
    node(mark, NodeKind::sequence, {});
    open(mark);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    remember(anchor, NodeKind::mapping, {});
    node(mark, NodeKind::mapping, {});
    open(mark);
  }
  void OnMapEnd() override { close(); }

 private:
  enum class Expect { key, value };

  void remember(YAML::anchor_t anchor, NodeKind kind, const std::string& text) {
    if (anchor != 0) anchors_[anchor] = {kind, text};
  }

  void open(const YAML::Mark& mark) {
    if (++depth_ > max_nesting) throw MetadataError{"recursion limit exceeded" + at(mark)};
  }

  void close() {
    --depth_;
    if (depth_ == 1 && skipping_) {
      // The skipped value of an unknown key has ended.
      skipping_ = false;
      expect_ = Expect::key;
    }
  }

  // One node starts (a scalar, null or alias, or the opening of a
  // collection). `depth_` is the nesting the node appears at.
  void node(const YAML::Mark& mark, NodeKind kind, const std::string& text, bool leaf = false) {
    if (depth_ == 0) {
      // The document's top-level node. A null document (such as "~") says
      // no more than an empty one does and is read as one.
      saw_document_node = true;
      if (kind == NodeKind::mapping && !leaf) return;
      if (kind == NodeKind::null) return;
      throw MetadataError{
          fmt::format("invalid type: {}, expected struct SkillMetadata{}", describe(kind, text), at(mark))};
    }
    if (depth_ > 1 || skipping_) return;  // inside a value that is skipped
    if (expect_ == Expect::key) {
      if (kind == NodeKind::sequence || kind == NodeKind::mapping) {
        throw MetadataError{
            fmt::format("invalid type: {}, expected field identifier{}", describe(kind, text), at(mark))};
      }
      // A null key (an empty "? " entry) is an unknown field like any other.
      key_ = kind == NodeKind::scalar ? text : std::string();
      if (!seen_keys_.insert(key_).second) {
        if (key_ == "name" || key_ == "description") {
          throw MetadataError{fmt::format("duplicate field `{}`{}", key_, at(mark))};
        }
        throw MetadataError{fmt::format("duplicate entry with key \"{}\"{}", key_, at(mark))};
      }
      expect_ = Expect::value;
      return;
    }
    // A value.
    std::optional<std::string>* field = nullptr;
    if (key_ == "name") field = &metadata.name;
    if (key_ == "description") field = &metadata.description;
    if (field) {
      if (kind == NodeKind::sequence || kind == NodeKind::mapping) {
        throw MetadataError{
            fmt::format("{}: invalid type: {}, expected a string{}", key_, describe(kind, text), at(mark))};
      }
      if (kind == NodeKind::scalar) *field = text;
      expect_ = Expect::key;
      return;
    }
    if ((kind == NodeKind::sequence || kind == NodeKind::mapping) && !leaf) {
      skipping_ = true;  // until the collection closes again
      return;
    }
    expect_ = Expect::key;
  }

  int depth_ = 0;
  bool skipping_ = false;
  Expect expect_ = Expect::key;
  std::string key_;
  std::set<std::string> seen_keys_;
  std::map<YAML::anchor_t, AnchoredNode> anchors_;
};

}  // namespace

FrontmatterShape locate_frontmatter(std::string_view text, std::string_view& block) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::size_t first_lf = text.find('\n');
  std::string_view opening = first_lf == std::string_view::npos ? text : text.substr(0, first_lf);
  if (!is_fence(opening)) return FrontmatterShape::none;
  if (first_lf == std::string_view::npos) return FrontmatterShape::not_closed;

  std::size_t block_start = first_lf + 1;
  std::size_t pos = block_start;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    if (is_fence(text.substr(pos, end - pos))) {
      block = text.substr(block_start, pos - block_start);
      return FrontmatterShape::block;
    }
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return FrontmatterShape::not_closed;
}

namespace {

// ---- The plain shortcut -------------------------------------------------

// Words a plain scalar reads as null; the library handles them.
bool is_null_word(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool is_key_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') return true;
  return !first && (c == '-' || c == '.');
}

// Characters that give a plain scalar's first character a meaning of its
// own (sequence entries, keys, flow collections, comments, anchors, aliases,
// tags, block scalars, quotes, directives, reserved).
bool is_indicator(char c) { return std::string_view("-?:,[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos; }

// Whether the text at `i` is a character YAML may treat as a line break,
// white space or byte-order mark rather than as text: C0 and C1 controls
// (tab and NEL included), DEL, no-break space, the line and paragraph
// separators and U+FEFF.
bool is_special_at(std::string_view text, std::size_t i) {
  unsigned char b = static_cast<unsigned char>(text[i]);
  if (b < 0x20 || b == 0x7F) return true;
  if (b == 0xC2 && i + 1 < text.size()) {
    unsigned char next = static_cast<unsigned char>(text[i + 1]);
    return next <= 0xA0;  // U+0080..U+00A0
  }
  if (b == 0xE2 && i + 2 < text.size())
    return text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9');
  if (b == 0xEF && i + 2 < text.size()) return text[i + 1] == '\xBB' && text[i + 2] == '\xBF';
  return false;
}

// The value part of a `key: value` line (after the colon and its spaces):
// a plain one-line scalar, with its trailing spaces dropped. False when it
// is anything else or could be.
bool plain_value(std::string_view rest, std::string_view& value) {
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  if (rest.empty()) {
    value = rest;
    return true;
  }
  if (is_indicator(rest.front())) return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (is_special_at(rest, i)) return false;
    // ": " (or a colon at the end) would start a mapping value, " #" a
    // comment; a colon or hash inside a word is text.
    if (c == ':' && (i + 1 == rest.size() || rest[i + 1] == ' ')) return false;
    if (c == '#' && rest[i - 1] == ' ') return false;
  }
  value = rest;
  return true;
}

}  // namespace

bool read_plain_metadata(std::string_view yaml, SkillMetadata& out) {
  if (!base::is_valid_utf8(yaml)) return false;
  // A handful of keys is usual; a long list is left to the library rather
  // than compared pairwise for repeats.
  constexpr std::size_t kMostKeys = 64;
  std::string_view keys[kMostKeys];
  std::size_t key_count = 0;
  std::optional<std::string_view> name;
  std::optional<std::string_view> description;
  std::size_t pos = 0;
  while (pos < yaml.size()) {
    std::size_t lf = yaml.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? yaml.size() : lf;
    std::string_view line = yaml.substr(pos, end - pos);
    pos = lf == std::string_view::npos ? yaml.size() : lf + 1;
    // CR LF ends a line like LF; a CR at the very end of the text is kept
    // in the value by the library, and any other CR is left to it too.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == '#') {
      for (std::size_t i = 0; i < line.size(); ++i)
        if (is_special_at(line, i)) return false;
      continue;
    }
    std::size_t colon = 0;
    while (colon < line.size() && is_key_char(line[colon], colon == 0)) ++colon;
    // Long keys are left to the library, which limits implicit keys.
    if (colon == 0 || colon > 128 || colon == line.size() || line[colon] != ':') return false;
    if (colon + 1 < line.size() && line[colon + 1] != ' ') return false;
    std::string_view key = line.substr(0, colon);
    if (is_null_word(key) || key_count == kMostKeys) return false;
    for (std::size_t k = 0; k < key_count; ++k)
      if (keys[k] == key) return false;
    keys[key_count++] = key;
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::string_view value;
    if (!plain_value(rest, value)) return false;
    // An empty value is a null, and so is a null word; only the library
    // knows every spelling of those, so only the empty one is read here.
    if (!value.empty() && is_null_word(value)) return false;
    if (value.empty()) continue;
    if (key == "name") name = value;
    if (key == "description") description = value;
  }
  out = SkillMetadata{};
  if (name) out.name.emplace(*name);
  if (description) out.description.emplace(*description);
  return true;
}

bool read_metadata_into(std::string_view yaml, SkillMetadata& out, std::string& error) {
  if (read_plain_metadata(yaml, out)) return true;
  return read_metadata_with_library(yaml, out, error);
}

bool read_metadata_with_library(std::string_view yaml, SkillMetadata& out, std::string& error) {
  // yaml-cpp passes undecodable bytes through into scalars; refuse them here
  // so that every name and description handed on is valid UTF-8.
  if (!base::is_valid_utf8(yaml)) {
    error = "stream did not contain valid UTF-8";
    return false;
  }
  try {
    std::istringstream in{std::string(yaml)};
    YAML::Parser parser(in);
    MetadataReader reader;
    if (!parser.HandleNextDocument(reader)) {
      out = SkillMetadata{};
      return true;
    }
    // A second document would be silently ignored by the record; refuse it
    // like any other YAML that is not one mapping. A fresh reader keeps its
    // events from touching the first document's result.
    MetadataReader rest;
    if (parser.HandleNextDocument(rest) && rest.saw_document_node) {
      error = "deserializing from YAML containing more than one document is not supported";
      return false;
    }
    out = std::move(reader.metadata);
    return true;
  } catch (const MetadataError& failure) {
    error = failure.message;
  } catch (const YAML::Exception& failure) {
    error = failure.msg + at(failure.mark);
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  if (error.empty()) error = "invalid YAML";
  return false;
}

}  // namespace norvelta::skills
