// libFuzzer target for the update policy and pointer readers: any bytes must
// read or fail cleanly; a policy that reads must have a canonical form that
// reads back to the same payload (so the signed message is a faithful
// picture of the record), and validation must end with a result, never a
// crash. Build and run: see tools/fuzz/README.md.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop_update/bundle_store.h"
#include "desktop_update/policy.h"
#include "desktop_update/policy_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvelta::desktop_update;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto envelope = read_policy_document(bytes)) {
    auto canonical = canonical_payload(envelope->payload);
    if (!canonical) std::abort();
    auto again = norvelta::base::json::read<UpdatePolicy>(*canonical);
    if (!again || !(*again == envelope->payload)) std::abort();
    (void)validate_policy(envelope->payload);
  }
  if (auto pointer = read_current_pointer(bytes)) {
    auto again = read_current_pointer(norvelta::base::json::write(*pointer));
    if (!again || !(*again == *pointer)) std::abort();
  }
  return 0;
}
