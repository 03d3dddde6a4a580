#include "desktop_auth/cookie_jar.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace norvelta::desktop_auth {

namespace {

// The latest instant a cookie can expire at (9999-12-31T23:59:59Z): later
// dates, and Max-Age values that would pass it, are clamped here so the
// saved text always holds a four-digit year.
constexpr UnixSeconds kLatest = 253402300799;
constexpr UnixSeconds kEarliest = -11644473600;  // 1601-01-01T00:00:00Z

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  // RFC 6265 trims white space (SP and HTAB) around names and values.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  unsigned weekday;  // 0 = Thursday (1970-01-01), index into kDays
};

Civil civil_from_seconds(UnixSeconds t) {
  std::int64_t days = t / 86400;
  std::int64_t rem = t % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  Civil c{};
  c.year = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  c.month = m;
  c.day = d;
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem % 3600 / 60);
  c.second = static_cast<unsigned>(rem % 60);
  c.weekday = static_cast<unsigned>(((days % 7) + 7) % 7);
  return c;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kLengths[m - 1];
}

std::optional<UnixSeconds> make_time(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

std::string two(unsigned v) {
  return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

unsigned digits_value(std::string_view s) {
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// A cookie-date delimiter (RFC 6265 section 5.1.1).
bool date_delimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Leading 1 to `max` digits of `token`, when followed by nothing or a non-digit.
std::optional<unsigned> leading_digits(std::string_view token, std::size_t min, std::size_t max) {
  std::size_t n = 0;
  while (n < token.size() && token[n] >= '0' && token[n] <= '9') ++n;
  if (n < min || n > max) return std::nullopt;
  return digits_value(token.substr(0, n));
}

bool is_ip_address(std::string_view host) {
  if (host.starts_with('[')) return true;
  // A serialised IPv4 host is four dot-separated decimal numbers.
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!all_digits(part)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

std::string_view same_site_text(SameSite s) {
  switch (s) {
    case SameSite::strict: return "Strict";
    case SameSite::lax: return "Lax";
    case SameSite::none: return "None";
  }
  return "Lax";
}

UnixSeconds clamp_add(UnixSeconds now, std::int64_t seconds) {
  if (seconds > kLatest - now) return kLatest;
  return now + seconds;
}

}  // namespace

// ---- dates -------------------------------------------------------------

std::optional<UnixSeconds> parse_cookie_date(std::string_view text) {
  std::optional<unsigned> hour, minute, second, day, month;
  std::optional<std::int64_t> year;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;
    if (!hour) {
      // time = hms-time ( non-digit *OCTET ); hms-time = 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT
      std::size_t pos = 0;
      std::array<unsigned, 3> parts{};
      bool ok = true;
      for (int k = 0; k < 3 && ok; ++k) {
        std::size_t n = 0;
        while (pos + n < token.size() && token[pos + n] >= '0' && token[pos + n] <= '9') ++n;
        if (n < 1 || n > 2) {
          ok = false;
          break;
        }
        parts[k] = digits_value(token.substr(pos, n));
        pos += n;
        if (k < 2) {
          if (pos >= token.size() || token[pos] != ':') {
            ok = false;
            break;
          }
          ++pos;
        }
      }
      if (ok && (pos == token.size() || token[pos] < '0' || token[pos] > '9')) {
        hour = parts[0];
        minute = parts[1];
        second = parts[2];
        continue;
      }
    }
    if (!day) {
      if (auto v = leading_digits(token, 1, 2)) {
        day = *v;
        continue;
      }
    }
    if (!month && token.size() >= 3) {
      bool found = false;
      for (std::size_t m = 0; m < kMonths.size(); ++m) {
        if (iequals(token.substr(0, 3), kMonths[m])) {
          month = static_cast<unsigned>(m + 1);
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    if (!year) {
      if (auto v = leading_digits(token, 2, 4)) {
        year = *v;
        continue;
      }
    }
  }
  if (!hour || !day || !month || !year) return std::nullopt;
  std::int64_t y = *year;
  if (y >= 70 && y <= 99) y += 1900;
  if (y >= 0 && y <= 69) y += 2000;
  if (y < 1601) return std::nullopt;
  return make_time(y, *month, *day, *hour, *minute, *second);
}

std::string format_http_date(UnixSeconds time) {
  const Civil c = civil_from_seconds(time);
  return std::string(kDays[c.weekday]) + ", " + two(c.day) + " " + std::string(kMonths[c.month - 1]) + " " +
         std::to_string(c.year) + " " + two(c.hour) + ":" + two(c.minute) + ":" + two(c.second) + " GMT";
}

std::string format_rfc3339(UnixSeconds time) {
  const Civil c = civil_from_seconds(time);
  std::string year = std::to_string(c.year);
  while (year.size() < 4) year.insert(year.begin(), '0');
  return year + "-" + two(c.month) + "-" + two(c.day) + "T" + two(c.hour) + ":" + two(c.minute) + ":" + two(c.second) +
         "Z";
}

std::optional<UnixSeconds> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DD(T|t| )HH:MM:SS[.frac](Z|z|(+|-)HH:MM)
  if (s.size() < 20) return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t len) -> std::optional<unsigned> {
    std::string_view part = s.substr(pos, len);
    if (!all_digits(part) || part.size() != len) return std::nullopt;
    return digits_value(part);
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), sec = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !sec || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't') return std::nullopt;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t n = 0;
    while (pos + 1 + n < s.size() && s[pos + 1 + n] >= '0' && s[pos + 1 + n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    pos += 1 + n;  // fractions of a second are dropped
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (s[pos] == '+' ? 1 : -1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // RFC 3339 allows a leap second (60); it is read as the last second.
  unsigned second = *sec == 60 ? 59 : *sec;
  auto t = make_time(*y, *mo, *d, *h, *mi, second);
  if (!t) return std::nullopt;
  return *t - offset;
}

// ---- set-cookie text -----------------------------------------------------

std::optional<RawCookie> parse_set_cookie(std::string_view text) {
  // A cookie is kept only if the jar could load it again from its saved
  // text (and send it as a header): control characters or other bytes outside
  // visible ASCII would make the whole saved jar invalid at the next start.
  if (!is_visible_ascii(text)) return std::nullopt;
  std::size_t semi = text.find(';');
  std::string_view pair = text.substr(0, semi);
  std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  RawCookie c;
  c.name = std::string(trim(pair.substr(0, eq)));
  c.value = std::string(trim(pair.substr(eq + 1)));
  if (c.name.empty()) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  while (!rest.empty()) {
    std::size_t next = rest.find(';');
    std::string_view attr = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    std::size_t aeq = attr.find('=');
    std::string name = lower_ascii(trim(attr.substr(0, aeq)));
    std::string_view value = aeq == std::string_view::npos ? std::string_view() : trim(attr.substr(aeq + 1));
    if (name == "httponly") {
      c.http_only = true;
    } else if (name == "secure") {
      c.secure = true;
    } else if (name == "partitioned") {
      c.partitioned = true;
    } else if (name == "samesite") {
      if (iequals(value, "strict"))
        c.same_site = SameSite::strict;
      else if (iequals(value, "lax"))
        c.same_site = SameSite::lax;
      else if (iequals(value, "none"))
        c.same_site = SameSite::none;
    } else if (name == "path") {
      // An empty Path is no attribute (RFC 6265 section 5.2.4).
      if (!value.empty()) c.path = std::string(value);
    } else if (name == "domain") {
      std::string_view d = value;
      // A leading dot is dropped; what follows it is trimmed like any value,
      // so the written form "Domain=<d>" reads back to the same domain.
      if (d.starts_with('.')) d = trim(d.substr(1));
      if (!d.empty()) c.domain = lower_ascii(d);
    } else if (name == "max-age") {
      // 1*DIGIT, optionally preceded by '-'; anything else is ignored. A
      // zero or negative age expires the cookie at once.
      std::string_view digits = value.starts_with('-') ? value.substr(1) : value;
      if (!all_digits(digits)) continue;
      std::int64_t age = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), age);
      if (ec == std::errc::result_out_of_range)
        age = std::numeric_limits<std::int64_t>::max();
      else if (ec != std::errc() || p != digits.data() + digits.size())
        continue;
      c.max_age = value.starts_with('-') ? 0 : age;
    } else if (name == "expires") {
      if (auto t = parse_cookie_date(value)) c.expires = std::clamp(*t, kEarliest, kLatest);
    }
  }
  // The saved form writes Secure for a partitioned or SameSite=None cookie
  // (browsers refuse them without it), so the cookie is secure from the
  // start: otherwise it would go over plain http until the jar is saved and
  // loaded again, and then no more.
  if (c.partitioned || c.same_site == SameSite::none) c.secure = true;
  return c;
}

std::string RawCookie::to_string() const {
  std::string out = name + "=" + value;
  if (http_only) out += "; HttpOnly";
  if (same_site) out += "; SameSite=" + std::string(same_site_text(*same_site));
  if (partitioned) out += "; Partitioned";
  if (secure || partitioned || same_site == SameSite::none) out += "; Secure";
  if (path) out += "; Path=" + *path;
  // The reader drops one leading dot, so a domain that still starts with a
  // dot (from "Domain=..x") is written with one more to read back the same.
  if (domain) out += "; Domain=" + std::string(domain->starts_with('.') ? "." : "") + *domain;
  if (max_age) out += "; Max-Age=" + std::to_string(*max_age);
  if (expires) out += "; Expires=" + format_http_date(*expires);
  return out;
}

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

// ---- RFC 6265 matching ---------------------------------------------------

bool domain_match(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.' &&
         !is_ip_address(host);
}

std::string default_cookie_path(std::string_view url_path) {
  if (url_path.empty() || url_path.front() != '/') return "/";
  std::size_t last = url_path.rfind('/');
  if (last == 0) return "/";
  return std::string(url_path.substr(0, last));
}

bool path_match(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

// ---- the jar -------------------------------------------------------------

namespace {

// A cookie is named by its domain, path and name (RFC 6265 section 5.3,
// step 11): a host-only cookie and a Domain cookie for the same domain are
// the same cookie, so either form replaces or clears the other.
bool same_key(const StoredCookie& a, const StoredCookie& b) {
  return a.domain == b.domain && a.path == b.path && a.raw.name == b.raw.name;
}

}  // namespace

void CookieJar::put(StoredCookie cookie) {
  for (StoredCookie& existing : cookies_) {
    if (same_key(existing, cookie)) {
      existing = std::move(cookie);
      return;
    }
  }
  cookies_.push_back(std::move(cookie));
}

bool CookieJar::store(std::string_view set_cookie, const CookieUrl& url, UnixSeconds now) {
  auto raw = parse_set_cookie(set_cookie);
  if (!raw) return false;
  StoredCookie cookie;
  cookie.raw = *raw;
  if (raw->domain) {
    // Keyed by the domain as a suffix; it must cover the request host.
    if (!domain_match(url.host, *raw->domain)) return false;
    cookie.domain_kind = StoredCookie::Domain::suffix;
    cookie.domain = *raw->domain;
  } else {
    cookie.domain_kind = StoredCookie::Domain::host_only;
    cookie.domain = url.host;
  }
  if (raw->path && raw->path->starts_with('/')) {
    cookie.path = *raw->path;
    cookie.path_from_attribute = true;
  } else {
    cookie.path = default_cookie_path(url.path);
  }
  if (raw->max_age)
    cookie.expires_at = clamp_add(now, *raw->max_age);
  else if (raw->expires)
    cookie.expires_at = raw->expires;

  if (cookie.expired(now)) {
    // An expired cookie only retires the live cookie it names.
    for (StoredCookie& existing : cookies_) {
      if (same_key(existing, cookie) && !existing.expired(now)) {
        existing.expires_at = now;
        return true;
      }
    }
    return false;
  }
  put(std::move(cookie));
  return true;
}

std::vector<std::pair<std::string, std::string>> CookieJar::matching(const CookieUrl& url, UnixSeconds now) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const StoredCookie& c : cookies_) {
    if (c.expired(now)) continue;
    switch (c.domain_kind) {
      case StoredCookie::Domain::host_only:
        if (url.host != c.domain) continue;
        break;
      case StoredCookie::Domain::suffix:
        if (!domain_match(url.host, c.domain)) continue;
        break;
      case StoredCookie::Domain::not_present:
      case StoredCookie::Domain::empty: continue;
    }
    if (!path_match(url.path, c.path)) continue;
    if (c.raw.secure && url.scheme != "https") continue;
    out.emplace_back(c.raw.name, c.raw.value);
  }
  return out;
}

Result<std::string> CookieJar::to_json() const {
  using json = nlohmann::ordered_json;
  json array = json::array();
  for (const StoredCookie& c : cookies_) {
    json element = json::object();
    element["raw_cookie"] = c.raw.to_string();
    element["path"] = json::array({c.path, c.path_from_attribute});
    switch (c.domain_kind) {
      case StoredCookie::Domain::host_only: element["domain"] = json{{"HostOnly", c.domain}}; break;
      case StoredCookie::Domain::suffix: element["domain"] = json{{"Suffix", c.domain}}; break;
      case StoredCookie::Domain::not_present: element["domain"] = "NotPresent"; break;
      case StoredCookie::Domain::empty: element["domain"] = "Empty"; break;
    }
    if (c.expires_at)
      element["expires"] = json{{"AtUtc", format_rfc3339(*c.expires_at)}};
    else
      element["expires"] = "SessionEnd";
    array.push_back(std::move(element));
  }
  try {
    return array.dump(2) + "\n";
  } catch (const std::exception&) {
    return fail("cookie jar holds text that is not UTF-8");
  }
}

Result<CookieJar> CookieJar::from_json(std::string_view text, UnixSeconds now) {
  using json = nlohmann::json;
  // A member name repeated inside one object makes the text invalid; the
  // parser's callback sees every key, so each object keeps its own set.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: keys.emplace_back(); break;
      case json::parse_event_t::object_end: keys.pop_back(); break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    return true;
  };
  json document;
  try {
    document = json::parse(text.begin(), text.end(), check, true, false);
  } catch (const std::exception&) {
    return fail("cookie jar text is not JSON");
  }
  if (duplicate) return fail("cookie jar text repeats a key");
  if (!document.is_array()) return fail("cookie jar text is not an array");

  auto bad = [] { return fail("cookie jar text holds an invalid cookie"); };
  CookieJar jar;
  for (const json& element : document) {
    if (!element.is_object()) return bad();
    auto raw_it = element.find("raw_cookie");
    auto path_it = element.find("path");
    auto domain_it = element.find("domain");
    auto expires_it = element.find("expires");
    if (raw_it == element.end() || path_it == element.end() || domain_it == element.end() ||
        expires_it == element.end()) {
      return bad();
    }
    StoredCookie c;
    if (!raw_it->is_string()) return bad();
    // A cookie goes out in a request header: text that a provider answer
    // could not have set (a control character, a line break, non-ASCII) is
    // not a cookie of ours.
    if (!is_visible_ascii(raw_it->get_ref<const std::string&>())) return bad();
    auto raw = parse_set_cookie(raw_it->get<std::string>());
    if (!raw) return bad();
    c.raw = *raw;

    if (!path_it->is_array() || path_it->size() != 2 || !(*path_it)[0].is_string() || !(*path_it)[1].is_boolean()) {
      return bad();
    }
    c.path = (*path_it)[0].get<std::string>();
    c.path_from_attribute = (*path_it)[1].get<bool>();

    if (domain_it->is_string()) {
      const auto& d = domain_it->get_ref<const std::string&>();
      if (d == "NotPresent")
        c.domain_kind = StoredCookie::Domain::not_present;
      else if (d == "Empty")
        c.domain_kind = StoredCookie::Domain::empty;
      else
        return bad();
    } else if (domain_it->is_object() && domain_it->size() == 1) {
      auto entry = domain_it->begin();
      if (!entry.value().is_string()) return bad();
      if (entry.key() == "HostOnly")
        c.domain_kind = StoredCookie::Domain::host_only;
      else if (entry.key() == "Suffix")
        c.domain_kind = StoredCookie::Domain::suffix;
      else
        return bad();
      c.domain = entry.value().get<std::string>();
    } else {
      return bad();
    }

    if (expires_it->is_string()) {
      if (expires_it->get_ref<const std::string&>() != "SessionEnd") return bad();
    } else if (expires_it->is_object() && expires_it->size() == 1 && expires_it->begin().key() == "AtUtc" &&
               expires_it->begin().value().is_string()) {
      auto t = parse_rfc3339(expires_it->begin().value().get<std::string>());
      if (!t) return bad();
      // An offset can carry a time past the last four-digit year; it is
      // clamped like any other late expiry, or the next save could not be read.
      c.expires_at = std::min(*t, kLatest);
    } else {
      return bad();
    }
    if (c.expired(now)) continue;
    jar.put(std::move(c));
  }
  return jar;
}

}  // namespace norvelta::desktop_auth
