#pragma once
// URL parsing and serialisation after the WHATWG URL Standard, for the two
// schemes the application speaks: http and https.
//
//   parse_url(text, base)        parses `text`, resolving it against `base`
//                                when it is a relative reference. Leading and
//                                trailing C0 controls and spaces are dropped,
//                                tabs and newlines anywhere are removed, and
//                                ill-formed UTF-8 counts as U+FFFD. Any other
//                                scheme (ftp, file, mailto, ...) is refused.
//   Url                          the parsed record. Every text in it is in its
//                                serialised form: `host` is lower-case ASCII
//                                (IDNA applied), a dotted IPv4 address or a
//                                bracketed IPv6 address; `path` starts with
//                                "/" and has its dot segments resolved; the
//                                credentials, path, query and fragment are
//                                percent-encoded. `port` is absent when it is
//                                the scheme's default (80 for http, 443 for
//                                https). `query` and `fragment` are absent
//                                when the text had no "?" or "#", and empty
//                                when it had one with nothing after it.
//   Url::href()/serialize()      the URL's text; parsing it again gives the
//                                same Url.
//   Url::origin()                "scheme://host[:port]".
//   Url::set_pathname/set_search replace the path or the query the way the
//                                URL object's setters do (percent-encoding
//                                what needs it, dot segments resolved).
//
//   percent_encode(text, set)    UTF-8 percent-encoding with one of the
//                                standard's encode sets.
//   percent_decode(text)         "%XY" escapes to bytes; a "%" not followed by
//                                two hex digits stays as it is.
//   form_urlencode(text)         one value for a query string: ASCII letters,
//                                digits and "*-._" stay, a space becomes "+",
//                                every other byte becomes "%XY".
//   serialize_form_urlencoded()  "name=value" pairs joined by "&".
//   parse_form_urlencoded()      the reverse: "+" as space, escapes decoded,
//                                ill-formed UTF-8 replaced by U+FFFD.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace norvelta::base {

struct Url {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // always present for http and https
  std::optional<std::uint16_t> port;
  std::string path = "/";
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  [[nodiscard]] std::string serialize(bool exclude_fragment = false) const;
  [[nodiscard]] std::string href() const { return serialize(); }
  [[nodiscard]] std::string origin() const;
  // The port in effect: the explicit one, else the scheme's default.
  [[nodiscard]] std::uint16_t port_or_default() const;
  // The host without IPv6 brackets, as a socket layer wants it.
  [[nodiscard]] std::string hostname_unbracketed() const;

  // Replaces the path as the pathname setter does: "?" and "#" become part
  // of the path (percent-encoded), "\" separates segments.
  void set_pathname(std::string_view text);
  // Replaces the query as the search setter does: one leading "?" is
  // dropped, an empty text removes the query.
  void set_search(std::string_view text);

  bool operator==(const Url&) const = default;
};

// Parses `input`, against `base` when it is a relative reference. The error
// text names the first rule the input broke ("invalid URL: ...").
[[nodiscard]] Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

enum class PercentEncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form_urlencoded,
};

[[nodiscard]] std::string percent_encode(std::string_view text, PercentEncodeSet set, bool space_as_plus = false);
[[nodiscard]] std::string percent_decode(std::string_view text);

[[nodiscard]] std::string form_urlencode(std::string_view text);
[[nodiscard]] std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

}  // namespace norvelta::base
