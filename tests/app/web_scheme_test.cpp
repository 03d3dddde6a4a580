// The norvelta-web scheme's answers: the built-in interface, a downloaded
// bundle folder, and the shared root that switches between them.
#include "app/web_scheme.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>

#include "app/asset_store.h"
#include "desktop_update/web_protocol_root.h"
#include "norvelta/build_config.h"
#include "support/files.h"
#include "support/memory_asset_store.h"
#include "support/temp_dir.h"

namespace norvelta::app {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The two policy texts differ on purpose: kPolicy is stored with the built-in entry page and
// kRelease is what every request passes as the release policy. The policy header of an answer
// therefore tells whether the page came from the store or from a bundle folder.
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'";
constexpr std::string_view kRelease = "release-policy";
const std::string kIndex = "<!doctype html><div id=\"root\"></div>";
const std::string kScript = "console.log(1)";

// Compared as a whole and in order, so an error answer that also carried a Content-Length or
// nosniff header would fail.
const Headers kErrorHeaders = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};

// Only the entry page has a policy of its own. The script and the image have none, which lets the
// tests see the fallback policy the scheme puts in its place.
MemoryAssetStore make_store() {
  MemoryAssetStore store;
  store.put("/index.html", {kIndex, "text/html; charset=utf-8", std::string(kPolicy)});
  store.put("/assets/index-abc.js", {kScript, "text/javascript; charset=utf-8", std::nullopt});
  store.put("/norvelta.svg", {"<svg/>", "image/svg+xml", std::nullopt});
  return store;
}

using test_support::TempDir;
using test_support::write_file;

// The path is handed over raw, with no decoding or clean-up here, so the cases below reach the
// scheme's own checks unchanged.
ProtocolResponse get(std::string_view path, const desktop_update::WebProtocolRoot& root, const AssetStore& store,
                     std::string_view method = "GET") {
  return protocol_response(method, path, root, store, kRelease);
}

// The headers of a successful answer, in the order the scheme writes them;
// the policy header comes last and only when there is one.
Headers ok_headers(const std::string& type, const std::string& cache, std::size_t length,
                   const std::optional<std::string>& policy) {
  // Content-Length is the size a GET body has. HEAD answers repeat it although their body is
  // empty.
  Headers headers = {{"Content-Type", type},
                     {"Cache-Control", cache},
                     {"x-content-type-options", "nosniff"},
                     {"Content-Length", std::to_string(length)}};
  if (policy) headers.emplace_back("Content-Security-Policy", *policy);
  return headers;
}

// An error answer: its status, the error headers and no body.
void expect_error(const ProtocolResponse& response, int status) {
  EXPECT_EQ(response.status, status);
  EXPECT_EQ(response.headers, kErrorHeaders);
  EXPECT_EQ(response.body, "");
}

TEST(EmbeddedInterface, ServesPagesAssetsAndClientRoutes) {
  auto store = make_store();
  // A root that was never set holds no folder, so these answers come from the asset store.
  desktop_update::WebProtocolRoot root;
  // The policy is a plain string here, not an optional one: a built-in file always goes out with a
  // policy, either the store's or the fallback. Bundle files differ, see the Bundle tests.
  struct Case {
    std::string_view path;
    std::string body, type, cache, policy;
  };
  const Case cases[] = {
      {"/", kIndex, "text/html; charset=utf-8", "no-store", std::string(kPolicy)},
      {"///", kIndex, "text/html; charset=utf-8", "no-store", std::string(kPolicy)},
      {"/index.html", kIndex, "text/html; charset=utf-8", "no-store", std::string(kPolicy)},
      // A client-side route has no extension: the entry page, never cached.
      {"/settings/teams", kIndex, "text/html; charset=utf-8", "no-store", std::string(kPolicy)},
      {"/assets/", kIndex, "text/html; charset=utf-8", "no-store", std::string(kPolicy)},
      // Other files: one year, and the default policy when the store has none.
      {"/assets/index-abc.js", kScript, "text/javascript; charset=utf-8", "public, max-age=31536000, immutable",
       "default-src 'self'"},
      {"/norvelta.svg", "<svg/>", "image/svg+xml", "public, max-age=31536000, immutable", "default-src 'self'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = get(c.path, root, store);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.body);
    // The expected length follows from the case's body, for example 14 for kScript and 6 for the
    // "<svg/>" image.
    EXPECT_EQ(response.headers, ok_headers(c.type, c.cache, c.body.size(), c.policy));
  }
}

TEST(EmbeddedInterface, RefusesBadPathsAndMissingFiles) {
  auto store = make_store();
  desktop_update::WebProtocolRoot root;
  // The path is an owning string because one case contains a NUL byte. Built from a plain literal,
  // "/a\0b" would end at the NUL and become "/a", a client route that gets the entry page with 200
  // instead of the expected 400.
  struct Case {
    std::string path;
    int status;
  };
  // 400 means the path is refused for its form, 404 that it is acceptable but names nothing.
  // Percent signs are refused rather than decoded, so "%20" fails just like "%2e%2e". A trailing
  // dot, as in "/foo.", counts as an extension and so does not lead to the entry page.
  const Case cases[] = {
      {"/assets/a%20b.js", 400},
      {"/%2e%2e/index.html", 400},
      {"/a\\b", 400},
      {std::string("/a\0b", 4), 400},
      // A file name with an extension that the table lacks is missing; it
      // must never get the entry page under a one-year cache.
      {"/assets/missing.js", 404},
      {"/../index.html", 404},  // the table holds no such path
      {"/page.htm", 404},
      {"/foo.", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    expect_error(get(c.path, root, store), c.status);
  }

  // Without an entry page even client routes are missing.
  MemoryAssetStore empty;
  // The missing entry page must show as 404, not as a 200 with an empty body.
  EXPECT_EQ(get("/", root, empty).status, 404);
  EXPECT_EQ(get("/settings", root, empty).status, 404);
}

TEST(EmbeddedInterface, MethodsAndHead) {
  auto store = make_store();
  desktop_update::WebProtocolRoot root;
  // Lowercase "get" is in the list because method names are case-sensitive. The path "/" is one
  // that GET can serve, so the 405 can only come from the method.
  for (std::string_view method : {"POST", "OPTIONS", "PUT", "get"}) {
    SCOPED_TRACE(method);
    auto response = get("/", root, store, method);
    EXPECT_EQ(response.status, 405);
    EXPECT_EQ(response.headers, kErrorHeaders);
    EXPECT_EQ(response.body, "");
  }
  auto full = get("/", root, store);
  auto head = get("/", root, store, "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD must announce exactly what GET would send, including the length of the 36-byte entry
  // page, while its own body stays empty.
  EXPECT_EQ(head.headers, full.headers);
  EXPECT_EQ(*head.header("Content-Length"), std::to_string(kIndex.size()));
  EXPECT_EQ(head.body, "");
}

TEST(EmbeddedInterface, HeaderValueTheBuilderRefusesIs500) {
  MemoryAssetStore store;
  // The line break inside the policy would end the header and start a second one, Set-Cookie. The
  // whole answer must turn into a 500, with neither the page nor part of the header sent.
  store.put("/index.html", {kIndex, "text/html; charset=utf-8", std::string("default-src 'self'\r\nSet-Cookie: a=b")});
  desktop_update::WebProtocolRoot root;
  auto response = get("/", root, store);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.headers, kErrorHeaders);
  EXPECT_EQ(response.body, "");
}

// A bundle folder on disk set as the root, next to a store that still holds the built-in
// interface. The entry pages differ ("<bundle>" against kIndex), so a body shows which of the two
// sources answered.
class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The content folder lies three levels below the temporary folder, which leaves room for files
    // that are outside the bundle but still belong to the test.
    content = dir.path / "web" / "7" / "content";
    write_file(content / "index.html", "<bundle>");
    write_file(content / "assets" / "app.js", "bundle-script");
    write_file(content / "logo.PNG", "png");
    write_file(content / "page.htm", "htm");
    write_file(content / "notes.txt", "notes");
    write_file(dir.path / "secret.js", "secret");
    // Three kinds of link: to a file inside the bundle, to a file outside it, and to a whole
    // folder outside it. Only the first may be served. Its name ends in .html and its target in
    // .txt, which shows which of the two decides the type.
    fs::create_symlink(content / "notes.txt", content / "page.html");
    fs::create_symlink(dir.path / "secret.js", content / "assets" / "out.js");
    fs::create_symlink(dir.path, content / "up");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an unset
    // root and mistakes the built-in interface for the bundle.
    ASSERT_TRUE(root.set(content));
  }
  TempDir dir;
  fs::path content;
  desktop_update::WebProtocolRoot root;
  MemoryAssetStore store = make_store();
};

TEST_F(Bundle, ServesFilesWithTypesCacheAndPolicyOfTheResolvedFile) {
  struct Case {
    std::string_view path;
    std::string body, type, cache;
    // True where the answer carries the release policy. In a bundle only HTML answers have a
    // policy header; the other files get none at all, unlike built-in files, which fall back to a
    // default.
    bool policy;
  };
  const std::string year = "public, max-age=31536000, immutable";
  // A "." between two segments is accepted, whereas "/./index.html" is refused in the next test.
  // The extension's case matters: logo.PNG is not served as image/png.
  const Case cases[] = {
      {"/", "<bundle>", "text/html; charset=utf-8", "no-store", true},
      {"///", "<bundle>", "text/html; charset=utf-8", "no-store", true},
      {"/settings/teams", "<bundle>", "text/html; charset=utf-8", "no-store", true},
      {"/assets/", "<bundle>", "text/html; charset=utf-8", "no-store", true},
      {"/assets/./app.js", "bundle-script", "text/javascript; charset=utf-8", year, false},
      {"/assets/app.js", "bundle-script", "text/javascript; charset=utf-8", year, false},
      {"/logo.PNG", "png", "application/octet-stream", year, false},
      {"/page.htm", "htm", "application/octet-stream", year, false},
      // A link inside the bundle is served as what it points at.
      {"/page.html", "notes", "application/octet-stream", year, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = get(c.path, root, store);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.headers, ok_headers(c.type, c.cache, c.body.size(),
                                           c.policy ? std::optional<std::string>(kRelease) : std::nullopt));
  }
  auto head = get("/", root, store, "HEAD");
  EXPECT_EQ(head.headers, get("/", root, store).headers);
  EXPECT_EQ(head.body, "");
}

TEST_F(Bundle, RefusesEscapesAndMissingFiles) {
  struct Case {
    std::string path;
    int status;
  };
  // From the content folder both ".." paths lead to web/7/secret.js, which does not exist. The 400
  // instead of 404 therefore shows that the ".." itself is refused before any lookup. The built-in
  // table answers 404 to such a path, as it has no folder to leave.
  const Case cases[] = {
      {"/../secret.js", 400},
      {"/assets/../../secret.js", 400},
      {"/./index.html", 400},
      {"/assets/out.js", 400},  // link to a file outside the bundle
      {"/up/secret.js", 400},   // link to a folder outside the bundle
      {"/a%2Fb.js", 400},
      {"/a\\b", 400},
      {std::string("/a\0b", 4), 400},
      {"/assets/missing.js", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    expect_error(get(c.path, root, store), c.status);
  }
  EXPECT_EQ(get("/", root, store, "POST").status, 405);

  // Without an index.html a client route has nothing to serve.
  fs::remove(content / "index.html");
  // The store still has an entry page at this point. The 404 shows that a set root never falls
  // back to the built-in interface, which would mix two releases.
  EXPECT_EQ(get("/settings", root, store).status, 404);
  // A bundle folder that vanished answers 404 while it stays the root.
  fs::remove_all(content);
  EXPECT_EQ(get("/", root, store).status, 404);
}

TEST_F(Bundle, RootClearedBetweenTheTwoReadsIs404) {
  int reads = 0;
  // Stands in for a root that is cleared by another thread in the middle of a request: the first
  // read gives the folder, each later one gives nothing.
  RootReader reader = [&]() -> std::optional<fs::path> {
    if (++reads == 1) return content;
    return std::nullopt;
  };
  auto response = protocol_response("GET", "/", reader, store, kRelease);
  // The answer must not switch to the built-in page halfway. The count below confirms that the
  // second read really took place, so the 404 has the intended cause.
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.headers, kErrorHeaders);
  EXPECT_EQ(reads, 2);
}

TEST_F(Bundle, ClearingThePoisoningOrEmptyRootServesTheBuiltInInterface) {
  EXPECT_EQ(get("/", root, store).body, "<bundle>");
  // A copy of the handle sees the change at once.
  desktop_update::WebProtocolRoot copy = root;
  ASSERT_TRUE(copy.set(std::nullopt));
  EXPECT_EQ(get("/", root, store).body, kIndex);

  // The root must hold a folder before it is poisoned. Otherwise the built-in page below would
  // prove nothing, since an empty root gives the same answer.
  ASSERT_TRUE(root.set(content));
  root.poison_for_test();
  // A poisoned lock reads as empty: the built-in interface, never an error.
  EXPECT_EQ(root.get(), std::nullopt);
  EXPECT_EQ(get("/", root, store).body, kIndex);
  // Reading and writing treat a poisoned lock differently: get() quietly reports no folder, while
  // set() fails with a message, so a caller cannot believe that a new bundle is being served.
  auto refused = root.set(dir.path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "web update protocol lock is poisoned");
}

TEST(ContentType, ByCaseSensitiveExtension) {
  // The last rows all fall to the default type: a wrong case, an unlisted extension, a name
  // without one, ".js", which std::filesystem takes as a bare name with no extension, and a byte
  // that is not valid UTF-8.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.json", "application/json; charset=utf-8"},
      {"a.map", "application/json; charset=utf-8"},
      {"a.html", "text/html; charset=utf-8"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.ico", "image/x-icon"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.JS", "application/octet-stream"},
      {"a.htm", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {".js", "application/octet-stream"},
      {"a.\xff", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type(fs::path("/x") / name), type) << name;
}

// The interface built into this program: every row decompresses to its
// size, the entry page carries the release policy, and the page names only
// scripts and stylesheets that the table holds.
TEST(EmbeddedTable, IsCompleteAndConsistent) {
  auto table = embedded_asset_table();
  ASSERT_FALSE(table.empty());
  EmbeddedAssetStore store(table);
  std::set<std::string> paths;
  for (const auto& entry : table) {
    SCOPED_TRACE(entry.path);
    paths.insert(entry.path);
    // Table paths begin with a slash, but the store is asked without it: "/index.html" becomes
    // "index.html". The set keeps the slash, because the references in the page have it too.
    auto asset = store.get(std::string_view(entry.path).substr(1));
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->bytes.size(), entry.size);
    EXPECT_EQ(asset->content_type, content_type(entry.path));
    // Exactly the .html rows carry a policy; one on any other row fails as well.
    EXPECT_EQ(asset->csp.has_value(), std::string_view(entry.path).ends_with(".html"));
  }
  auto index = store.get("index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->csp, std::string(build_config::kReleasePolicy));
  // Matches only references that start with a slash, and captures the path without its quotes:
  // src="/assets/a.js" gives "/assets/a.js". Links to other hosts are not looked at.
  std::regex reference(R"re((?:src|href)="(/[^"]+)")re");
  for (auto it = std::sregex_iterator(index->bytes.begin(), index->bytes.end(), reference);
       it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(paths.contains((*it)[1].str())) << (*it)[1].str();
  }
  EXPECT_FALSE(store.get("assets/not-in-the-table.js"));
}

// The interface's policy: its directives in their fixed order, and the
// development policy differing only in script-src, connect-src, frame-src.
TEST(ContentSecurityPolicy, DirectiveOrderAndDevelopmentDifferences) {
  // Splits a policy at each "; ". For "a; b" the first round takes "a" and moves start to 3, the
  // second takes "b" and moves start to 6, past the end. A trailing separator would add an empty
  // last entry and so fail the size checks below.
  auto directives = [](std::string_view policy) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= policy.size()) {
      auto end = policy.find("; ", start);
      if (end == std::string_view::npos) end = policy.size();
      out.emplace_back(policy.substr(start, end - start));
      start = end + 2;
    }
    return out;
  };
  auto release = directives(build_config::kReleasePolicy);
  auto development = directives(build_config::kDevelopmentPolicy);
  const std::vector<std::string> names = {"default-src", "script-src", "connect-src", "img-src",    "worker-src",
                                          "frame-src",   "style-src",  "font-src",    "form-action"};
  // These must stop the test when they fail, as the loop and the fixed indexes below rely on nine
  // entries in each list.
  ASSERT_EQ(release.size(), names.size());
  ASSERT_EQ(development.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The added space makes the whole name match, so "script-src-elem" would not pass for
    // "script-src".
    EXPECT_TRUE(release[i].starts_with(names[i] + " ")) << release[i];
    EXPECT_TRUE(development[i].starts_with(names[i] + " ")) << development[i];
    bool differs = names[i] == "script-src" || names[i] == "connect-src" || names[i] == "frame-src";
    // Checks both directions: the three named directives must differ, and the other six must be
    // identical in both policies.
    EXPECT_EQ(release[i] != development[i], differs) << names[i];
  }
  EXPECT_EQ(release[0], "default-src 'self'");
  // The indexes follow the names list: 1 is script-src, 2 connect-src, 6 style-src and 8
  // form-action. The local relay may supply scripts in the release policy only, the WebSocket on
  // port 5173 belongs to development.
  EXPECT_NE(release[1].find("http://127.0.0.1:19886"), std::string::npos);
  EXPECT_EQ(development[1].find("http://127.0.0.1:19886"), std::string::npos);
  EXPECT_NE(development[2].find("ws://localhost:5173"), std::string::npos);
  EXPECT_EQ(release[6], "style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(release[8], "form-action 'self'");

  // The whole text, source by source, with this build's outside hosts.
  const std::string bot(build_config::kCspBotChallenge), protection(build_config::kCspProtectionHosts),
      image(build_config::kCspImageHost), dev(build_config::kCspDevHosts);
  const std::string relay = "http://127.0.0.1:19886";
  // Full equality also catches a changed order of sources, an extra source or stray spacing, which
  // the checks above let through. The outside hosts come from the build configuration, so the
  // expected text follows the build; the rest is fixed here and has to change together with the
  // policy.
  EXPECT_EQ(build_config::kReleasePolicy,
            "default-src 'self'; script-src 'self' " + relay + " " + bot + " " + protection +
                "; connect-src ipc: http://ipc.localhost " + relay + " " + protection +
                "; img-src 'self' asset: http://asset.localhost data: " + image +
                "; worker-src 'self' blob:; frame-src 'self' " + bot + " " + protection +
                "; style-src 'self' 'unsafe-inline'; font-src 'self' data:; form-action 'self'");
  // Development drops the relay. The dev hosts join script-src, connect-src and frame-src, the
  // same three directives that the loop above expects to differ.
  EXPECT_EQ(build_config::kDevelopmentPolicy,
            "default-src 'self'; script-src 'self' " + dev + " " + bot + " " + protection +
                "; connect-src ipc: http://ipc.localhost http://localhost:5173 ws://localhost:5173 " + dev + " " +
                protection + "; img-src 'self' asset: http://asset.localhost data: " + image +
                "; worker-src 'self' blob:; frame-src 'self' " + bot + " " + protection + " " + dev +
                "; style-src 'self' 'unsafe-inline'; font-src 'self' data:; form-action 'self'");
  // An empty value fails here too, so a build that leaves one of these hosts unset does not pass.
  for (const std::string& host : {bot, protection, image, dev}) EXPECT_TRUE(host.starts_with("https://")) << host;
}

}  // namespace
}  // namespace norvelta::app
