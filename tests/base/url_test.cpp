/*
 * Checks the URL parser, its setters and the form and percent encoders, largely against tables in
 * one JSON fixture. The table tests reach their rows through cases(), which loads the file on
 * first use and then shares it read-only, so they may run in any order. For the main table,
 * browser_view flattens the parsed record into the reference's JSON shape and the two are compared
 * whole. The remaining tests use literals for error kinds, ill-formed UTF-8, encode sets, and
 * origin and port access.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace norvelta::base {
namespace {

// A missing or empty fixture gives empty text, on which parse throws, so the calling test fails
// instead of passing over no rows.
nlohmann::json load_cases() {
  std::ifstream file(NORVELTA_TESTS_DIR "/base/fixtures/url_cases.json", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(text.str());
}

// The static local is built once, on first use; if loading throws, it stays uninitialised and the
// next caller tries again.
const nlohmann::json& cases() {
  static const nlohmann::json loaded = load_cases();
  return loaded;
}

// The fields of the browser's URL object, built from the parsed record.
nlohmann::json browser_view(const Url& url) {
  // An absent port or host becomes an empty string, since the browser's object has no null fields.
  std::string port = url.port ? std::to_string(*url.port) : "";
  std::string hostname = url.host.value_or("");
  return {
      {"href", url.href()},
      {"origin", url.origin()},
      {"protocol", url.scheme + ":"},
      {"username", url.username},
      {"password", url.password},
      {"host", port.empty() ? hostname : hostname + ":" + port},
      {"hostname", hostname},
      {"port", port},
      {"pathname", url.path},
      {"search", url.query && !url.query->empty() ? "?" + *url.query : ""},
      {"hash", url.fragment && !url.fragment->empty() ? "#" + *url.fragment : ""},
  };
}

// Every row was produced by Node's URL; the parser must agree on failure and
// on every field, and what it serialises must parse back to the same record.
TEST(Url, MatchesTheReferenceTable) {
  const auto& rows = cases().at("urls");
  // Guards against a truncated table, over which the loop below would pass while checking little.
  ASSERT_GT(rows.size(), 200u);
  for (const auto& row : rows) {
    std::string input = row.at("input");
    std::string label = input + (row.at("base").is_null() ? "" : " against " + row.at("base").get<std::string>());
    std::optional<Url> base;
    if (!row.at("base").is_null()) {
      auto parsed_base = parse_url(row.at("base").get<std::string>());
      ASSERT_TRUE(parsed_base) << label;
      // Copied out of the block because the pointer passed to parse_url below must outlive
      // parsed_base.
      base = *parsed_base;
    }
    auto url = parse_url(input, base ? &*base : nullptr);
    if (row.contains("failure")) {
      EXPECT_FALSE(url) << label << " parsed as " << (url ? url->href() : "");
      continue;
    }
    if (!url) {
      ADD_FAILURE() << label << ": " << url.error();
      continue;
    }
    // What remains after the two input columns must equal browser_view key for key, so a new
    // column in the fixture fails here until it is erased or produced.
    nlohmann::json expected = row;
    expected.erase("input");
    expected.erase("base");
    EXPECT_EQ(browser_view(*url), expected) << label;

    auto again = parse_url(url->href());
    ASSERT_TRUE(again) << label;
    // Compares the records, not just their text, so a component that moved to another field would
    // show.
    EXPECT_EQ(*again, *url) << label;
  }
}

TEST(Url, FormUrlencodedMatchesTheReferenceTable) {
  for (const auto& row : cases().at("formParse")) {
    std::vector<std::pair<std::string, std::string>> expected = row.at("pairs");
    EXPECT_EQ(parse_form_urlencoded(row.at("input").get<std::string>()), expected) << row.at("input");
  }
  for (const auto& row : cases().at("formSerialize")) {
    std::vector<std::pair<std::string, std::string>> pairs = row.at("pairs");
    std::string serialized = serialize_form_urlencoded(pairs);
    EXPECT_EQ(serialized, row.at("serialized").get<std::string>());
    EXPECT_EQ(parse_form_urlencoded(serialized), pairs);
  }
}

TEST(Url, RefusesSchemesOtherThanHttpAndHttps) {
  auto base = parse_url("https://example.com/a/b");
  ASSERT_TRUE(base);
  for (const char* input : {"ftp://example.com/", "file:///etc/passwd", "ws://example.com/", "javascript:alert(1)",
                            "norvelta-web://localhost", "mailto:a@b.c", "data:text/plain,x"}) {
    // Each input is tried with and without a base: a base must not turn a refused scheme into a
    // relative path.
    for (auto refused : {parse_url(input), parse_url(input, &*base)}) {
      ASSERT_FALSE(refused) << input;
      // Callers tell this refusal from a malformed URL by its kind.
      EXPECT_EQ(refused.error().kind(), ErrorKind::unsupported_scheme) << input;
      EXPECT_TRUE(refused.error().starts_with("invalid URL: unsupported scheme \"")) << refused.error();
    }
  }
  auto malformed = parse_url("https://exa mple.com/");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind(), ErrorKind::unspecified);
  // A text that only looks like a scheme is a relative path.
  auto relative = parse_url("a$b:c", &*base);
  ASSERT_TRUE(relative);
  // "$" cannot occur in a scheme, so the text is resolved against /a/b: the last segment "b" is
  // replaced, giving /a/a$b:c.
  EXPECT_EQ(relative->href(), "https://example.com/a/a$b:c");
}

TEST(Url, ReadsIllFormedUtf8AsReplacementCharacters) {
  // The literal is split after \xff because a following "b" would be read as another hex digit of
  // the escape.
  auto url = parse_url(
      "http://example.com/a\xff"
      "b?\xc3#\xed\xa0\x80");
  ASSERT_TRUE(url);
  // The lone \xff and the cut-off \xc3 each give one U+FFFD (EF BF BD); the encoded surrogate ED
  // A0 80 gives three, one for each byte.
  EXPECT_EQ(url->href(), "http://example.com/a%EF%BF%BDb?%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(parse_url("http://exa\xffmple.com/"));
}

TEST(Url, SettersMatchTheReferenceTable) {
  for (const auto& row : cases().at("setters")) {
    auto url = parse_url(row.at("href").get<std::string>());
    ASSERT_TRUE(url) << row.at("href");
    // Null leaves a component alone, while an empty string still calls the setter.
    if (!row.at("pathname").is_null()) url->set_pathname(row.at("pathname").get<std::string>());
    if (!row.at("search").is_null()) url->set_search(row.at("search").get<std::string>());
    EXPECT_EQ(url->href(), row.at("result").get<std::string>()) << row;
    auto again = parse_url(url->href());
    ASSERT_TRUE(again) << row;
    EXPECT_EQ(*again, *url) << row;
  }
}

TEST(Url, EncodesAndDecodesComponents) {
  EXPECT_EQ(form_urlencode("a b*-._~!'()+&=/ü"), "a+b*-._%7E%21%27%28%29%2B%26%3D%2F%C3%BC");
  EXPECT_EQ(percent_encode("a b/?#", PercentEncodeSet::component), "a%20b%2F%3F%23");
  EXPECT_EQ(percent_encode("a b/?#", PercentEncodeSet::path), "a%20b/%3F%23");
  EXPECT_EQ(percent_encode("a'b", PercentEncodeSet::special_query), "a%27b");
  EXPECT_EQ(percent_encode("a'b", PercentEncodeSet::query), "a'b");
  // Only "%" with two hex digits is decoded: %41 and %4a give "AJ", and the incomplete or non-hex
  // sequences stay as written.
  EXPECT_EQ(percent_decode("%41%4a%zz%4%"), "AJ%zz%4%");
  // The length is given because the leading NUL would otherwise end the expected string at once.
  EXPECT_EQ(percent_decode("%00%FF"), std::string("\0\xff", 2));
}

TEST(Url, ExposesOriginPortAndSocketHost) {
  auto url = parse_url("https://[::1]:8443/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->origin(), "https://[::1]:8443");
  EXPECT_EQ(url->hostname_unbracketed(), "::1");
  EXPECT_EQ(url->port_or_default(), 8443);
  auto plain = parse_url("http://example.com");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port_or_default(), 80);
}

}  // namespace
}  // namespace norvelta::base
