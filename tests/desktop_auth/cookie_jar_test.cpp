// The RFC 6265 jar of the provider's session cookies and its saved text.
#include "desktop_auth/cookie_jar.h"

#include <gtest/gtest.h>

namespace norvelta::desktop_auth {
namespace {

constexpr UnixSeconds kNow = 1781000000;  // 2026-06-09T10:13:20Z
// The last path segment matters: a cookie without a usable Path gets the directory part, "/v1", as
// its default.
const CookieUrl kClient{"https", "clerk.norvelta.test", "/v1/client"};

// Flattens what the jar would send into "name=value" strings in the jar's own order, so
// comparisons check order as well as content.
std::vector<std::string> names(const CookieJar& jar, const CookieUrl& url, UnixSeconds now = kNow) {
  std::vector<std::string> out;
  for (const auto& [name, value] : jar.matching(url, now)) out.push_back(name + "=" + value);
  return out;
}

// Pins the exact saved bytes, including attribute order and indentation, so a change to the file
// format cannot pass unnoticed.
TEST(CookieJar, SavedTextGoldenBytes) {
  CookieJar jar;
  // Domain loses its leading dot and its capitals. Max-Age decides the stored expiry, 10:13:20
  // plus 3600 seconds giving 11:13:20Z, while the Expires attribute is still kept in raw_cookie.
  ASSERT_TRUE(
      jar.store("__session=eyJ; Path=/; Domain=.Clerk.Norvelta.test; Secure; HttpOnly; SameSite=None; "
                "Max-Age=3600; Expires=Wed, 01 Jan 2031 00:00:00 GMT",
                kClient, kNow));
  // With no attributes the cookie is host-only, lasts for the session and takes the default path
  // "/v1"; the false beside the path marks it as not coming from a Path attribute.
  ASSERT_TRUE(jar.store("__client_uat=0", kClient, kNow));
  // Partitioned makes the saved form gain Secure, and the dashed date with the two-digit year 31
  // is rewritten in the standard form as 2031.
  ASSERT_TRUE(jar.store("pt=1; Path=/v1/x; Partitioned; Expires=Wed, 01-Jan-31 00:00:00 GMT", kClient, kNow));
  EXPECT_EQ(*jar.to_json(),
            R"([
  {
    "raw_cookie": "__session=eyJ; HttpOnly; SameSite=None; Secure; Path=/; Domain=clerk.norvelta.test; Max-Age=3600; Expires=Wed, 01 Jan 2031 00:00:00 GMT",
    "path": [
      "/",
      true
    ],
    "domain": {
      "Suffix": "clerk.norvelta.test"
    },
    "expires": {
      "AtUtc": "2026-06-09T11:13:20Z"
    }
  },
  {
    "raw_cookie": "__client_uat=0",
    "path": [
      "/v1",
      false
    ],
    "domain": {
      "HostOnly": "clerk.norvelta.test"
    },
    "expires": "SessionEnd"
  },
  {
    "raw_cookie": "pt=1; Partitioned; Secure; Path=/v1/x; Expires=Wed, 01 Jan 2031 00:00:00 GMT",
    "path": [
      "/v1/x",
      true
    ],
    "domain": {
      "HostOnly": "clerk.norvelta.test"
    },
    "expires": {
      "AtUtc": "2031-01-01T00:00:00Z"
    }
  }
]
)");
  EXPECT_EQ(*CookieJar().to_json(), "[]\n");
  // The saved text reads back to the same jar.
  auto loaded = CookieJar::from_json(*jar.to_json(), kNow);
  ASSERT_TRUE(loaded) << loaded.error();
  // Comparing the second save with the first covers every saved field without needing equality on
  // the jar.
  EXPECT_EQ(*loaded->to_json(), *jar.to_json());
}

// Each row stores one Set-Cookie text from kClient into an empty jar and checks whether it is
// taken and how its path, domain and expiry are resolved.
TEST(CookieJar, StorageRules) {
  struct Case {
    std::string_view set_cookie;
    bool taken;
    std::string_view path;  // stored path when taken
    // In rows that are not taken, this and the next field are only fillers; the loop moves on
    // before reading them.
    StoredCookie::Domain domain;
    bool session;
  };
  using D = StoredCookie::Domain;
  // A Domain must be the request host or a parent of it at a label boundary: "lerk.norvelta.test"
  // is a plain text suffix of the host but starts inside a label, so it is refused, as is a
  // subdomain of the host. An unreadable Expires is ignored and leaves a session cookie, whereas a
  // readable one in the past means the cookie is expired.
  const Case cases[] = {
      {"a=1", true, "/v1", D::host_only, true},
      {"a=1; Path=/x", true, "/x", D::host_only, true},
      {"a=1; Path=rel", true, "/v1", D::host_only, true},  // a Path not starting with "/" is the default
      {"a=1; Path=", true, "/v1", D::host_only, true},
      {"a=1; Domain=norvelta.test", true, "/v1", D::suffix, true},
      {"a=1; Domain=clerk.norvelta.test", true, "/v1", D::suffix, true},
      {"a=1; Domain=other.test", false, "", D::host_only, true},
      {"a=1; Domain=lerk.norvelta.test", false, "", D::host_only, true},
      {"a=1; Domain=x.clerk.norvelta.test", false, "", D::host_only, true},
      {"a=1; Max-Age=10", true, "/v1", D::host_only, false},
      {"a=1; Expires=Thu, 01 Jan 2037 00:00:00 GMT", true, "/v1", D::host_only, false},
      {"a=1; Expires=garbage", true, "/v1", D::host_only, true},
      {"a=1; Max-Age=0", false, "", D::host_only, true},  // expired, and nothing to retire
      {"a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", false, "", D::host_only, true},
      {"novalue", false, "", D::host_only, true},
      {"=1", false, "", D::host_only, true},
      {"a=\xff\xfe", false, "", D::host_only, true},  // not UTF-8: the saved text could not hold it
      {"a=1; Path=/\xc3", false, "", D::host_only, true},
      // Text the saved jar would refuse at the next start is not taken either.
      {"a=\x1c\x62", false, "", D::host_only, true},
      {"a=1; Path=/x\x7f", false, "", D::host_only, true},
      {"a=caf\xc3\xa9", false, "", D::host_only, true},
      {"a=1;\tPath=/x", true, "/x", D::host_only, true},
  };
  for (const auto& c : cases) {
    // A new jar for each row keeps rows independent; with a live "a" left over, the Max-Age=0 row
    // would retire it and be taken.
    CookieJar jar;
    EXPECT_EQ(jar.store(c.set_cookie, kClient, kNow), c.taken) << c.set_cookie;
    if (!c.taken) {
      EXPECT_TRUE(jar.cookies().empty()) << c.set_cookie;
      continue;
    }
    ASSERT_EQ(jar.cookies().size(), 1u);
    const StoredCookie& stored = jar.cookies()[0];
    auto saved = jar.to_json();
    ASSERT_TRUE(saved);
    // Whatever store accepts must load again, because from_json fails as a whole on one bad cookie
    // and the other saved cookies would be lost with it.
    EXPECT_TRUE(CookieJar::from_json(*saved, kNow)) << c.set_cookie;
    EXPECT_EQ(stored.path, c.path) << c.set_cookie;
    EXPECT_EQ(stored.domain_kind, c.domain) << c.set_cookie;
    // A session cookie is one without an expiry time.
    EXPECT_EQ(!stored.expires_at, c.session) << c.set_cookie;
  }
}

TEST(CookieJar, ReplacingExpiringAndPaths) {
  CookieJar jar;
  ASSERT_TRUE(jar.store("s=1; Path=/; Max-Age=100; Expires=Thu, 01 Jan 2037 00:00:00 GMT", kClient, kNow));
  EXPECT_EQ(jar.cookies()[0].expires_at, kNow + 100);  // Max-Age wins over Expires
  // Same name and path, so this replaces s=1 and, having no expiry of its own, turns the entry
  // into a session cookie.
  ASSERT_TRUE(jar.store("s=2; Path=/", kClient, kNow));
  ASSERT_TRUE(jar.store("s=3; Path=/v1", kClient, kNow));
  EXPECT_EQ(jar.cookies().size(), 2u);  // same name, two paths
  EXPECT_EQ(names(jar, kClient), (std::vector<std::string>{"s=2", "s=3"}));

  // An expired cookie retires the live one: kept in the saved text with an
  // expiry no later than now, no longer sent, gone after the next load.
  EXPECT_TRUE(jar.store("s=; Path=/; Max-Age=0", kClient, kNow));
  // The return value tells whether the jar changed: retiring a live cookie gives true, but a
  // second clearing finds nothing live and gives false.
  EXPECT_FALSE(jar.store("s=; Path=/; Max-Age=0", kClient, kNow));  // already retired
  EXPECT_EQ(jar.cookies().size(), 2u);
  EXPECT_LE(*jar.cookies()[0].expires_at, kNow);
  // Retiring changes only the expiry; the entry keeps its old value and does not take the empty
  // one of the clearing cookie.
  EXPECT_EQ(jar.cookies()[0].raw.value, "2");
  EXPECT_EQ(names(jar, kClient), (std::vector<std::string>{"s=3"}));
  EXPECT_NE(jar.to_json()->find("\"s=2; Path=/\""), std::string::npos);
  auto reloaded = CookieJar::from_json(*jar.to_json(), kNow);
  ASSERT_TRUE(reloaded);
  // Loading drops the retired s=2 and leaves s=3.
  EXPECT_EQ(reloaded->cookies().size(), 1u);
}

// Host-only and Domain forms of one domain, path and name are one cookie:
// the later one replaces the earlier, and clearing with either form retires
// it.
TEST(CookieJar, HostOnlyAndDomainFormsAreOneCookie) {
  // A subdomain of the client's host, which tells the two forms apart: a Domain cookie reaches it,
  // a host-only one does not.
  const CookieUrl sibling{"https", "x.clerk.norvelta.test", "/"};
  struct Case {
    const char* first;
    const char* second;
    std::vector<std::string> sent_to_client;
    std::vector<std::string> sent_to_sibling;
  };
  // The later form also decides the reach: in the second row the host-only s=2 replaces a Domain
  // cookie, so the sibling gets nothing any more. In the last two rows the clearing cookie is
  // written in the opposite form to the live one and must still retire it.
  const Case cases[] = {
      {"s=1; Path=/", "s=2; Path=/; Domain=clerk.norvelta.test", {"s=2"}, {"s=2"}},
      {"s=1; Path=/; Domain=clerk.norvelta.test", "s=2; Path=/", {"s=2"}, {}},
      {"s=1; Path=/; Domain=clerk.norvelta.test", "s=; Path=/; Max-Age=0", {}, {}},
      {"s=1; Path=/", "s=; Path=/; Domain=clerk.norvelta.test; Max-Age=0", {}, {}},
  };
  for (const auto& c : cases) {
    CookieJar jar;
    ASSERT_TRUE(jar.store(c.first, kClient, kNow)) << c.first;
    EXPECT_TRUE(jar.store(c.second, kClient, kNow)) << c.second;
    // Holds for the clearing rows as well, since a retired cookie stays in the jar as an expired
    // entry.
    EXPECT_EQ(jar.cookies().size(), 1u) << c.first << " then " << c.second;
    EXPECT_EQ(names(jar, kClient), c.sent_to_client) << c.first << " then " << c.second;
    EXPECT_EQ(names(jar, sibling), c.sent_to_sibling) << c.first << " then " << c.second;
  }
}

// One jar holds five cookies that each differ in one respect, so every request below shows which
// rule held a cookie back.
TEST(CookieJar, SendingRules) {
  CookieJar jar;
  ASSERT_TRUE(jar.store("host=1; Path=/", kClient, kNow));
  ASSERT_TRUE(jar.store("wide=1; Path=/; Domain=norvelta.test", kClient, kNow));
  ASSERT_TRUE(jar.store("secure=1; Path=/; Secure", kClient, kNow));
  ASSERT_TRUE(jar.store("deep=1; Path=/v1/client", kClient, kNow));
  ASSERT_TRUE(jar.store("short=1; Path=/; Max-Age=5", kClient, kNow));
  struct Case {
    CookieUrl url;
    UnixSeconds now;
    std::vector<std::string> sent;
  };
  // Cookies go out in the order they were stored, not longest path first. A path matches only up
  // to a slash, so /v1/clientx does not get the /v1/client cookie. An expiry is exclusive:
  // Max-Age=5 is already gone at kNow + 5. Plain http loses the Secure cookie, and
  // "evilnorvelta.test" gets nothing because no dot stands before the matching suffix.
  const Case cases[] = {
      {kClient, kNow, {"host=1", "wide=1", "secure=1", "deep=1", "short=1"}},
      {{"https", "clerk.norvelta.test", "/v1/client/sessions"},
       kNow,
       {"host=1", "wide=1", "secure=1", "deep=1", "short=1"}},
      {{"https", "clerk.norvelta.test", "/v1/clientx"}, kNow, {"host=1", "wide=1", "secure=1", "short=1"}},
      {{"https", "clerk.norvelta.test", "/"}, kNow + 5, {"host=1", "wide=1", "secure=1"}},
      {{"http", "clerk.norvelta.test", "/"}, kNow, {"host=1", "wide=1", "short=1"}},
      {{"https", "api.norvelta.test", "/"}, kNow, {"wide=1"}},
      {{"https", "norvelta.test", "/"}, kNow, {"wide=1"}},
      {{"https", "evilnorvelta.test", "/"}, kNow, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(jar, c.url, c.now), c.sent) << c.url.host << c.url.path;
}

// Cookies whose saved form gains Secure are secure before a save too, so a
// reload never changes what goes over plain http.
TEST(CookieJar, SecureImpliedBySavedFormHoldsBeforeAndAfterAReload) {
  CookieJar jar;
  ASSERT_TRUE(jar.store("plain=1; Path=/; Domain=clerk.norvelta.test", kClient, kNow));
  // Neither this cookie nor the next says Secure; Partitioned here and SameSite=None there imply
  // it.
  ASSERT_TRUE(jar.store("part=1; Path=/; Domain=.Clerk.Norvelta.test; Partitioned", kClient, kNow));
  ASSERT_TRUE(jar.store("none=1; Path=/; SameSite=None", kClient, kNow));
  auto loaded = CookieJar::from_json(jar.to_json().value(), kNow);
  ASSERT_TRUE(loaded);
  // The client's own https URL shows that all three cookies are sent there, and the two http ones
  // that the implied Secure holds on the host and on a subdomain.
  for (const CookieUrl& url :
       {kClient, CookieUrl{"http", "sub.clerk.norvelta.test", "/"}, CookieUrl{"http", "clerk.norvelta.test", "/"}}) {
    EXPECT_EQ(names(jar, url), names(*loaded, url)) << url.scheme << "://" << url.host;
  }
  // The loop above only shows that both jars agree; this pins the answer itself, as two equally
  // wrong jars would pass it.
  EXPECT_EQ(names(jar, {"http", "clerk.norvelta.test", "/"}), std::vector<std::string>{"plain=1"});
}

// A parsed cookie's written form reads back to the same cookie, also for a
// Domain value with blanks after its leading dot, and for one that keeps a
// leading dot after the first is dropped ("Domain=.." is the domain ".").
TEST(CookieJar, WrittenSetCookieReadsBackTheSame) {
  // Covers Domain normalisation, attributes that imply Secure, and an empty value, which is
  // allowed where an empty name is not.
  for (std::string_view text : {"a=1; Domain=. Clerk.Norvelta.test", "a=1; Partitioned", "a=1; SameSite=None; Path=/x",
                                "_=;Domain=..", "a=1; Domain=...X.test"}) {
    auto cookie = parse_set_cookie(text);
    ASSERT_TRUE(cookie) << text;
    auto again = parse_set_cookie(cookie->to_string());
    ASSERT_TRUE(again) << text;
    // The domain is checked on its own because it is the normalised field: a dot lost on each
    // round would change which hosts it matches.
    EXPECT_EQ(again->domain, cookie->domain) << text;
    EXPECT_EQ(again->to_string(), cookie->to_string()) << text;
  }
  EXPECT_EQ(parse_set_cookie("_=;Domain=..")->domain, ".");
  // Reading drops one leading dot, so "...X.test" is held as "..x.test". Writing puts a dot back
  // in front of a domain that still begins with one, or the next read would drop another.
  EXPECT_EQ(parse_set_cookie("a=1; Domain=...X.test")->to_string(), "a=1; Domain=...x.test");
}

// An expiry whose offset carries it past 9999-12-31T23:59:59Z is clamped
// there on loading, so the jar's next save still reads back.
TEST(CookieJar, LoadedExpiryPastTheLastYearIsClamped) {
  // 23:59:59 at offset -01:00 is 00:59:59Z on the next day, in the year 10000, which a four-digit
  // year cannot express.
  const std::string text = R"([{"raw_cookie":"a=1","path":["/",true],"domain":{"HostOnly":"clerk.norvelta.test"},)"
                           R"("expires":{"AtUtc":"9999-12-31T23:59:59-01:00"}}])";
  auto jar = CookieJar::from_json(text, kNow);
  ASSERT_TRUE(jar);
  ASSERT_EQ(jar->cookies().size(), 1u);
  // This is 9999-12-31T23:59:59Z in Unix seconds, an hour less than the text works out to.
  EXPECT_EQ(jar->cookies()[0].expires_at, 253402300799);
  auto saved = jar->to_json();
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find(R"("AtUtc": "9999-12-31T23:59:59Z")"), std::string::npos) << *saved;
  auto again = CookieJar::from_json(*saved, kNow);
  ASSERT_TRUE(again);
  // A second save gives the same bytes, so the clamped value is stable over further restarts.
  EXPECT_EQ(again->to_json().value(), *saved);
}

// Loading is all or nothing for malformed text, but an entry that is well formed and merely
// expired is dropped without an error.
TEST(CookieJar, LoadingTable) {
  // A valid entry reused by the rows on surrounding blanks and on duplicates.
  const std::string element =
      R"({"raw_cookie":"a=1","path":["/",true],"domain":{"HostOnly":"h.test"},"expires":"SessionEnd"})";
  struct Case {
    std::string text;
    // Kept apart from 0, which means that the text was valid but left no live cookie.
    int cookies;  // -1: invalid
  };
  // A missing or repeated known key is refused, while an unknown key is skipped along with its
  // value. The 2020 expiry lies before kNow and gives an empty jar; the 2099 one shows that
  // fractions of a second and offsets are read. A tab inside a value is accepted, unlike the other
  // control characters tried here.
  const Case cases[] = {
      {"[]", 0},
      {" \n[" + element + "]\n ", 1},
      {"not json", -1},
      {"{}", -1},
      {"[1]", -1},
      {"[] []", -1},
      {R"([{"raw_cookie":"a=1","path":["/",true],"domain":{"HostOnly":"h.test"}}])", -1},
      {R"([{"raw_cookie":"a=1","raw_cookie":"a=1","path":["/",true],"domain":"NotPresent","expires":"SessionEnd"}])",
       -1},
      {R"([{"raw_cookie":"a=1","path":["/",true],"domain":"Empty","expires":"SessionEnd","extra":[1,1]}])", 1},
      {R"([{"raw_cookie":"novalue","path":["/",true],"domain":"Empty","expires":"SessionEnd"}])", -1},
      {R"([{"raw_cookie":"a=1","path":["/"],"domain":"Empty","expires":"SessionEnd"}])", -1},
      {R"([{"raw_cookie":"a=1","path":["/",1],"domain":"Empty","expires":"SessionEnd"}])", -1},
      {R"([{"raw_cookie":"a=1","path":["/",true],"domain":"Elsewhere","expires":"SessionEnd"}])", -1},
      {R"([{"raw_cookie":"a=1","path":["/",true],"domain":{"Suffix":"h","HostOnly":"h"},"expires":"SessionEnd"}])", -1},
      {R"([{"raw_cookie":"a=1","path":["/",true],"domain":"Empty","expires":{"AtUtc":"tomorrow"}}])", -1},
      {R"([{"raw_cookie":"a=1","path":["/",true],"domain":"Empty","expires":{"AtUtc":"2020-01-01T00:00:00Z"}}])", 0},
      {R"([{"raw_cookie":"a=1","path":["/",true],"domain":"Empty","expires":{"AtUtc":"2099-01-01T00:00:00.5+01:00"}}])",
       1},
      // Cookie text outside visible ASCII would reach a request header.
      {R"([{"raw_cookie":"a=1\r\nx-injected: 1","path":["/",true],"domain":"Empty","expires":"SessionEnd"}])", -1},
      {R"([{"raw_cookie":"a=1\u0000","path":["/",true],"domain":"Empty","expires":"SessionEnd"}])", -1},
      {R"([{"raw_cookie":"a=\u00e9","path":["/",true],"domain":"Empty","expires":"SessionEnd"}])", -1},
      {R"([{"raw_cookie":"a=1\u007f","path":["/",true],"domain":"Empty","expires":"SessionEnd"}])", -1},
      {R"([{"raw_cookie":"a=1\tb","path":["/",true],"domain":"Empty","expires":"SessionEnd"}])", 1},
      // The same domain, path and name twice: the later one wins.
      {"[" + element + "," + element + "]", 1},
  };
  for (const auto& c : cases) {
    auto jar = CookieJar::from_json(c.text, kNow);
    // The size is cast to int so that it can share a type with the -1 of a failed load.
    EXPECT_EQ(jar ? static_cast<int>(jar->cookies().size()) : -1, c.cookies) << c.text;
  }
}

TEST(CookieDates, ParseAndFormat) {
  struct Case {
    std::string_view text;
    std::optional<UnixSeconds> time;
  };
  // The first four rows are one instant in different spellings: the order of the fields, letter
  // case, weekday, zone and a one-digit hour do not matter, and the year 94 means 1994.
  // Out-of-range fields are refused and not carried over, so 31 Feb does not become a day in
  // March, nor 24:00:00 the next midnight.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},    {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},         {"6 nov 1994 8:49:37", 784111777},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt}, {"Sun, 06 Nov 1600 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt}, {"tomorrow", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cookie_date(c.text), c.time) << c.text;
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_rfc3339(784111777), "1994-11-06T08:49:37Z");
  // The offset is subtracted: 09:49:37 at +01:00 is 08:49:37Z, the same instant as above.
  EXPECT_EQ(parse_rfc3339("1994-11-06T09:49:37+01:00"), 784111777);
  // The RFC 3339 reader is stricter than the cookie date reader: a blank in place of the "T" is
  // refused.
  EXPECT_EQ(parse_rfc3339("1994-11-06 08:49:37Z"), std::nullopt);
}

}  // namespace
}  // namespace norvelta::desktop_auth
