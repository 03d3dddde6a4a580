// libFuzzer target for the URL parser and form decoding. Properties: a URL
// that parses (alone or against a base) serialises to a text that parses to
// the same URL and the same text; form pairs survive a write and a read;
// percent-encoding any bytes decodes back to them.
// Build and run: see tools/fuzz/README.md.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/url.h"

namespace base = norvelta::base;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void round_trips(const base::Url& url) {
  std::string text = url.href();
  auto again = base::parse_url(text);
  check(again.has_value());
  check(*again == url);
  check(again->href() == text);
  // Without its fragment the URL still parses to itself minus the fragment.
  auto bare = base::parse_url(url.serialize(true));
  check(bare.has_value());
  check(!bare->fragment.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto url = base::parse_url(input)) round_trips(*url);
  static const base::Url kBase = *base::parse_url("https://user:pw@example.com:8443/a/b/c?q=1#f");
  if (auto url = base::parse_url(input, &kBase)) {
    round_trips(*url);
    // Setting the path or query of a parsed URL keeps it a URL.
    base::Url changed = *url;
    changed.set_pathname(input);
    changed.set_search(input);
    round_trips(changed);
  }

  auto pairs = base::parse_form_urlencoded(input);
  std::string form = base::serialize_form_urlencoded(pairs);
  check(base::parse_form_urlencoded(form) == pairs);
  check(base::serialize_form_urlencoded(base::parse_form_urlencoded(form)) == form);

  // Encoding works on text: ill-formed UTF-8 is written as U+FFFD, so only
  // well-formed input must come back unchanged.
  if (norvelta::base::is_valid_utf8(input)) {
    check(base::percent_decode(base::percent_encode(input, base::PercentEncodeSet::component)) == input);
    if (input.find(' ') == std::string_view::npos) check(base::percent_decode(base::form_urlencode(input)) == input);
  }
  return 0;
}
