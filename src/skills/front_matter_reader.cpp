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

bool read_metadata_into(std::string_view yaml, SkillMetadata& out, std::string& error) {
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
