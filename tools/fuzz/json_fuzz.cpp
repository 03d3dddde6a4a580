// libFuzzer target for the strict JSON layer, run differentially: the fast
// parser (simdjson's DOM) and the exact one (nlohmann's SAX interface) must
// accept exactly the same documents and build the same values from them
// (kinds, strings, number texts and values, members in order). Every
// accepted document, written back by the writer, must parse again to the
// same values.
// Build and run: see tools/fuzz/README.md.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.h"

namespace json = norvelta::base::json;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void same(json::Value a, json::Value b) {
  check(a.kind() == b.kind());
  switch (a.kind()) {
    case json::Kind::null: break;
    case json::Kind::boolean: check(a.boolean() == b.boolean()); break;
    case json::Kind::string: check(a.string() == b.string()); break;
    case json::Kind::unsigned_integer:
      check(a.unsigned_integer() == b.unsigned_integer());
      check(a.number_text() == b.number_text());
      break;
    case json::Kind::negative_integer:
      check(a.negative_integer() == b.negative_integer());
      check(a.number_text() == b.number_text());
      break;
    case json::Kind::real: {
      double x = a.number(), y = b.number();
      check(std::memcmp(&x, &y, sizeof x) == 0);
      check(a.number_text() == b.number_text());
      break;
    }
    case json::Kind::array: {
      check(a.size() == b.size());
      auto it = b.elements().begin();
      for (json::Value element : a.elements()) same(element, *it++);
      check(it == b.elements().end());
      break;
    }
    case json::Kind::object: {
      check(a.size() == b.size());
      auto it = b.members().begin();
      for (auto [key, value] : a.members()) {
        auto [other_key, other_value] = *it++;
        check(key == other_key);
        same(value, other_value);
      }
      check(it == b.members().end());
      break;
    }
  }
}

// Writes a value back as JSON text; numbers keep their exact text.
void write(json::Writer& writer, json::Value value) {
  switch (value.kind()) {
    case json::Kind::null: writer.null(); break;
    case json::Kind::boolean: writer.boolean(value.boolean()); break;
    case json::Kind::string: writer.string(value.string()); break;
    case json::Kind::unsigned_integer:
    case json::Kind::negative_integer:
    case json::Kind::real: writer.raw(value.number_text()); break;
    case json::Kind::array:
      writer.begin_array();
      for (json::Value element : value.elements()) {
        writer.element();
        write(writer, element);
      }
      writer.end_array();
      break;
    case json::Kind::object:
      writer.begin_object();
      for (auto [key, member] : value.members()) {
        writer.key(key);
        write(writer, member);
      }
      writer.end_object();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto fast = json::detail::parse_with(bytes, json::detail::Parser::simdjson);
  auto exact = json::detail::parse_with(bytes, json::detail::Parser::nlohmann_sax);
  check(fast.has_value() == exact.has_value());
  if (!fast) return 0;
  same(fast->root(), exact->root());
  std::string text;
  json::Writer writer(text);
  write(writer, fast->root());
  auto again = json::parse(text);
  check(again.has_value());
  same(fast->root(), again->root());
  return 0;
}
