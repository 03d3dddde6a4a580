// libFuzzer target for the sync's own files: the state file and the install
// journal. Properties: a document that reads encodes to text that reads back
// to the same record and encodes to the same text; a state that validates
// names only managed skills whose keys are safe folder names.
// Build and run: see tools/fuzz/README.md.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sync/sync_journal.h"
#include "sync/sync_state.h"

namespace ns = norvelta::sync;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto state = ns::decode_sync_state(input)) {
    std::string text = ns::encode_sync_state(*state);
    auto again = ns::decode_sync_state(text);
    check(again.has_value() && *again == *state);
    check(ns::encode_sync_state(*again) == text);
    if (ns::validate_sync_state(*state)) {
      check(ns::parse_cursor(state->cursor).has_value());
      for (const auto& [key, skill] : state->managed) {
        check(ns::portable_skill_key(key));
        check(key.find('/') == std::string::npos && key != "." && key != "..");
      }
    }
  }
  if (auto journal = ns::decode_sync_journal(input)) {
    std::string text = ns::encode_sync_journal(*journal);
    auto again = ns::decode_sync_journal(text);
    check(again.has_value() && *again == *journal);
    check(ns::encode_sync_journal(*again) == text);
  }
  return 0;
}
