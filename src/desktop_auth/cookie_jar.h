#pragma once
// The sign-in provider's session cookies, kept natively: an RFC 6265 cookie
// jar (storage model of section 5.3, sending rules of section 5.4, no
// public-suffix list) and its saved form, one pretty-printed JSON array.
//
// Saved form of one cookie, keys in this order:
//   "raw_cookie": the cookie in set-cookie form with the attributes it carries
//                 ("; HttpOnly", "; SameSite=..", "; Partitioned", "; Secure",
//                 "; Path=..", "; Domain=..", "; Max-Age=..", "; Expires=..")
//   "path":       [path, true when it came from a Path attribute]
//   "domain":     {"HostOnly": host} | {"Suffix": domain} | "NotPresent" | "Empty"
//   "expires":    {"AtUtc": "YYYY-MM-DDTHH:MM:SSZ"} | "SessionEnd"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvelta::desktop_auth {

// Seconds since the Unix epoch, UTC. Cookie times need no finer grain.
using UnixSeconds = std::int64_t;

// The parts of a request URL that the cookie rules read.
struct CookieUrl {
  std::string scheme;  // "https", "http"
  std::string host;    // as the URL parser normalised it (lower case)
  std::string path;    // the URL's path, "/" at least
};

enum class SameSite { strict, lax, none };

// A cookie as parsed from its set-cookie text, attributes kept as given.
struct RawCookie {
  std::string name;
  std::string value;
  bool http_only = false;
  std::optional<SameSite> same_site;
  bool partitioned = false;
  bool secure = false;
  std::optional<std::string> path;
  std::optional<std::string> domain;  // without a leading '.', lower case
  std::optional<std::int64_t> max_age;
  std::optional<UnixSeconds> expires;

  // The set-cookie form written in the saved text.
  std::string to_string() const;
};

// Parses a set-cookie value: "name=value" then ';'-separated attributes.
// Unknown attributes and unreadable attribute values are ignored; a value
// without '=' or with an empty name is refused, and so is a text that is
// not UTF-8 (the saved form could not hold it).
std::optional<RawCookie> parse_set_cookie(std::string_view text);

// RFC 6265 cookie-date (section 5.1.1); nothing when it is not a date.
std::optional<UnixSeconds> parse_cookie_date(std::string_view text);
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(UnixSeconds time);
// "1994-11-06T08:49:37Z" and its reader (any RFC 3339 date-time).
std::string format_rfc3339(UnixSeconds time);
std::optional<UnixSeconds> parse_rfc3339(std::string_view text);

struct StoredCookie {
  enum class Domain { host_only, suffix, not_present, empty };

  RawCookie raw;
  std::string path;
  bool path_from_attribute = false;
  Domain domain_kind = Domain::host_only;
  std::string domain;
  std::optional<UnixSeconds> expires_at;  // nothing: a session cookie

  bool expired(UnixSeconds now) const { return expires_at && *expires_at <= now; }
};

class CookieJar {
 public:
  // Takes one set-cookie value received in answer to a request to `url`.
  // True when the jar changed: a cookie stored or replaced, or an unexpired
  // stored cookie marked expired by an already expired one.
  bool store(std::string_view set_cookie, const CookieUrl& url, UnixSeconds now);

  // The name and value of every unexpired cookie that a request to `url`
  // carries, in the jar's order.
  std::vector<std::pair<std::string, std::string>> matching(const CookieUrl& url, UnixSeconds now) const;

  // The saved text: the whole jar, expired and session cookies included,
  // pretty-printed with two spaces, then a newline.
  Result<std::string> to_json() const;

  // Reads a saved text; any fault makes the whole text invalid. Cookies
  // expired at `now` are left out; a later element with the same domain,
  // path and name replaces an earlier one.
  static Result<CookieJar> from_json(std::string_view text, UnixSeconds now);

  const std::vector<StoredCookie>& cookies() const { return cookies_; }

 private:
  std::vector<StoredCookie> cookies_;
  // Inserts or replaces by (domain, path, name).
  void put(StoredCookie cookie);
};

// Whether every byte is a tab or 0x20 to 0x7E: the only cookie text the jar
// takes from an answer or a saved text.
bool is_visible_ascii(std::string_view text);

// The RFC 6265 helpers the jar is built on.
bool domain_match(std::string_view host, std::string_view domain);
bool path_match(std::string_view request_path, std::string_view cookie_path);
std::string default_cookie_path(std::string_view url_path);

}  // namespace norvelta::desktop_auth
