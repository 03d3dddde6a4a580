/*
 * Drives ApiClient over real loopback sockets and compares the outcomes with tables of expected
 * values or error texts. A test starts one or more LoopbackHttpServer objects with a scripted
 * handler, builds a client from the server's origin, makes its calls and then inspects the
 * requests and connection counts the server recorded. Where a handler's answer changes from row to
 * row, the test writes it under a mutex before the call and the handler reads it under the same
 * mutex. A connection count of zero is the proof that a refusal came before any network traffic,
 * not after an answer.
 */
#include "server/api_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "server/responses.h"
#include "server/server_state.h"
#include "skills/package.h"
#include "support/environment.h"
#include "support/http_server.h"

namespace norvelta::server {
namespace {

using namespace std::chrono_literals;
using test_support::http_reply;
using test_support::LoopbackHttpServer;
using test_support::RecordedRequest;
using test_support::ScriptedReply;

// Lives at namespace scope because the settings keep only its address, so it outlasts each client
// built with the default argument. Being empty, it also keeps the machine's own variables out of
// the tests.
const base::MapEnvironment kNoVariables;

// Stores the address of env, not a copy, so the caller's environment must stay alive as long as
// the settings are in use; a temporary passed here would dangle.
ApiClientSettings settings_for(std::string origin, const base::Environment& env = kNoVariables) {
  ApiClientSettings settings;
  settings.origin = std::move(origin);
  settings.environment = &env;
  return settings;
}

// Takes the version state by value, yet a caller that keeps its own copy can still change what the
// client sends later; the version header test depends on that.
ApiClient client_for(std::string origin, const base::Environment& env = kNoVariables,
                     base::RuntimeVersionState versions = {}) {
  auto api = ApiClient::create(std::move(versions), settings_for(std::move(origin), env));
  if (!api) ADD_FAILURE() << api.error();
  return std::move(*api);
}

// The header lines of a recorded request after its request line.
std::vector<std::string> header_lines(const RecordedRequest& request) {
  // Relies on each line of the head, the last one included, ending in CRLF. A head of "GET /
  // HTTP/1.1", "Host: x", each with its CRLF, gives the single entry "Host: x". The lines are
  // copied out, so the result doesn't depend on the request staying alive.
  std::vector<std::string> lines;
  std::string_view rest = request.head;
  rest.remove_prefix(rest.find("\r\n") + 2);
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 2);
  }
  return lines;
}

// Builds through ServerState rather than client_for, so a refused origin comes back as an error
// text to compare instead of failing the helper.
TEST(ApiClient, ChecksTheCompiledOrigin) {
  const std::string not_origin = "compiled API URL must be an http(s) origin without credentials";
  const std::string invalid = "compiled API URL is invalid";
  const std::string needs_https = "remote API URL must use https";
  struct Case {
    std::string origin;
    std::string outcome;  // base_url, or the error text
  };
  const std::vector<Case> cases = {
      {"https://api.example", "https://api.example"},
      {"https://api.example/", "https://api.example"},
      {"HTTPS://API.example:8443/", "HTTPS://API.example:8443"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://127.0.0.1:18780", "http://127.0.0.1:18780"},
      {"http://[::1]:18780/", "http://[::1]:18780"},
      {"https://api.example//", not_origin},
      {"https://api.example/v1", not_origin},
      {"https://api.example/?", not_origin},
      {"https://api.example/?a=1", not_origin},
      {"https://api.example/#top", not_origin},
      {"https://user@api.example", not_origin},
      {"https://:secret@api.example", not_origin},
      {"ftp://api.example", not_origin},
      {"mailto:team@api.example", not_origin},
      {"", invalid},
      {"api.example", invalid},
      {"https://", invalid},
      {"https://exa mple.com", invalid},
      {"http://127.0.0.2", needs_https},
      {"http://api.example", needs_https},
      {"http://localhost.example", needs_https},
      {"http://[::2]", needs_https},
  };
  for (const Case& c : cases) {
    auto state = ServerState::with_runtime_version({}, settings_for(c.origin));
    // Both results share one string column: an origin accepted by mistake shows up as its base URL
    // where an error text was expected.
    EXPECT_EQ(state ? (*state)->api.base_url() : state.error(), c.outcome) << c.origin;
  }
}

// Blank is judged on Unicode white space, not just ASCII, but a token that passes is kept byte for
// byte: "  dev token\t" comes back with its outer spaces and tab.
TEST(ApiClient, KeepsADevelopmentTokenOnlyWhenItIsNotBlank) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},
      {" \t  ", std::nullopt},      {"\xE3\x80\x80\n", std::nullopt},  // ideographic space and a line break
      {"tok\xFF", std::nullopt},         // not valid UTF-8
      {"dev-token", "dev-token"},   {"  dev token\t", "  dev token\t"},
  };
  for (const Case& c : cases) {
    base::MapEnvironment env;
    // An absent value leaves the variable unset, which is a different case from setting it to an
    // empty string, though both must give no token.
    if (c.value) env.set(std::string(kDevTokenVariable), *c.value);
    ApiClient api = client_for("https://api.example", env);
    EXPECT_EQ(api.dev_token(), c.token) << (c.value ? *c.value : "(unset)");
  }
}

TEST(ApiClient, SendsTheVersionHeadersOfTheMomentAndTheChosenBearer) {
  LoopbackHttpServer server([](const RecordedRequest&) { return http_reply(200, "{}"); });
  // Both clients receive a copy of this object, and the test later changes it here to see whether
  // the clients notice.
  base::RuntimeVersionState versions;
  base::MapEnvironment env({{std::string(kDevTokenVariable), " dev "}});
  // The added slash checks that it is dropped before paths are joined: the request line expected
  // below is "GET /api/v1/x", not one with a double slash.
  ApiClient with_dev = client_for(server.origin() + "/", env, versions);
  ApiClient without_dev = client_for(server.origin(), kNoVariables, versions);

  struct Case {
    const ApiClient* api;
    std::optional<std::string> token;
    std::optional<std::string> authorization;  // the line sent, if any
  };
  // A token passed by the caller wins over the development token, even when it is empty; the
  // development token steps in only for nullopt. It is sent untrimmed, hence the two spaces before
  // "dev". With neither, no authorization line is expected at all.
  const std::vector<Case> cases = {
      {&with_dev, "session", "authorization: Bearer session"},
      {&with_dev, "", "authorization: Bearer "},
      {&with_dev, std::nullopt, "authorization: Bearer  dev "},
      {&without_dev, "session", "authorization: Bearer session"},
      {&without_dev, std::nullopt, std::nullopt},
  };
  // The index goes into the query so that each recorded request can be matched to its case.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto response = cases[i].api->send(
        cases[i].api->authenticated_request("GET", "/api/v1/x?i=" + std::to_string(i), cases[i].token));
    ASSERT_TRUE(response) << response.error().detail;
    // Reads the body to its end, where an empty chunk, or an error turned into one, stops the
    // loop. An HTTP/1.1 connection can serve the next request only once the current response is
    // used up, and the count of two connections below depends on that reuse.
    while (response->next_chunk().value_or(std::string_view()).size()) {
    }
  }
  // Changed after both clients were built. The next request must carry sequence 7 and "verified"
  // instead of 1 and "unverified", so the headers have to be made from the shared state at sending
  // time and not fixed at creation.
  versions.set_web_sequence(7);
  versions.set_policy_verified(true);
  auto after_update = without_dev.send(without_dev.authenticated_request("DELETE", "/api/v1/teams/t", std::nullopt));
  ASSERT_TRUE(after_update);

  auto requests = server.requests();
  // One more than the cases, for the DELETE sent after the version change.
  ASSERT_EQ(requests.size(), cases.size() + 1);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port());
  // Compared as a whole list, so the order, the letter case and the absence of further headers all
  // count. A new default header in the client has to be added here as well.
  const std::vector<std::string> frame = {host,
                                          "User-Agent: norvelta/0.2.3",
                                          "Accept: */*",
                                          "x-norvelta-shell-version: 0.2.3",
                                          "x-norvelta-web-sequence: 1",
                                          "x-norvelta-policy-status: unverified",
                                          "x-norvelta-update-channel: stable"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(requests[i].head.substr(0, requests[i].head.find("\r\n")),
              "GET /api/v1/x?i=" + std::to_string(i) + " HTTP/1.1");
    std::vector<std::string> expected = frame;
    if (cases[i].authorization) expected.push_back(*cases[i].authorization);
    EXPECT_EQ(header_lines(requests[i]), expected) << i;
  }
  EXPECT_EQ(requests.back().method, "DELETE");
  EXPECT_EQ(requests.back().header("x-norvelta-web-sequence"), "7");
  EXPECT_EQ(requests.back().header("x-norvelta-policy-status"), "verified");
  // Both clients were built separately; each kept its one connection.
  EXPECT_EQ(server.connections(), 2);
}

// A line break inside a token would start a header of its own, so such a value must stop the
// request while it is being built. The caller sees just the general failure text.
TEST(ApiClient, ATokenThatIsNotAHeaderValueFailsWithoutAnyConnection) {
  LoopbackHttpServer server([](const RecordedRequest&) { return http_reply(200, "{}"); });
  ApiClient api = client_for(server.origin());
  // The value with a NUL is built with an explicit length, since the plain literal would end at
  // the NUL and leave the valid token "a".
  for (const std::string& token :
       std::vector<std::string>{"a\r\nx-evil: 1", "a\nb", "a\rb", std::string("a\0b", 3), "\x1b[0m"}) {
    EXPECT_EQ(api.current_user(token).error(), "server request failed");
  }
  // The development token gets the same check. The health call takes no token argument, so its
  // failure also shows that it sends the development token when one is set.
  base::MapEnvironment env({{std::string(kDevTokenVariable), "dev\r\nx-evil: 1"}});
  EXPECT_EQ(client_for(server.origin(), env).health().error(), "server request failed");
  EXPECT_EQ(server.connections(), 0);
}

// A delivery URL carries its token in the query, so a download follows
// redirects only within the API origin: one to any other origin fails as
// untrusted, and the other server never hears of it.
TEST(ApiClient, DeliveryRedirectsStayOnTheApiOrigin) {
  const std::string sha(64, 'a');
  const std::string document = R"({"sha256":")" + sha + R"(","files":[]})";
  LoopbackHttpServer elsewhere([&](const RecordedRequest&) { return http_reply(200, document); });
  // Declared ahead of api_server, as is the location, because its handler uses both by reference:
  // locals are destroyed in reverse order, so the server goes first.
  std::mutex mutex;
  std::string location;
  // Targets under "moved" deliver the document; anything else is redirected to the current
  // location. Pointing the location back at the first path therefore makes an endless redirect.
  LoopbackHttpServer api_server([&](const RecordedRequest& request) {
    if (request.target.starts_with("/api/v1/delivery/packages/moved/")) return http_reply(200, document);
    std::lock_guard lock(mutex);
    return http_reply(302, "", "Location: " + location + "\r\n");
  });
  ApiClient api = client_for(api_server.origin());
  const std::string port = std::to_string(api_server.port());
  const std::string path = "/api/v1/delivery/packages/t/" + sha + "?token=secret";
  const std::string moved = "/api/v1/delivery/packages/moved/" + sha + "?token=secret";
  struct Row {
    std::string location;
    std::string error;  // empty: delivered
  };
  // The origin is compared as scheme, host and port, not by the machine reached: localhost with
  // the API server's own port is refused although it would get to the same server. A user name
  // before the host is refused too. An unparsable redirect target counts as untrusted, while an
  // unparsable delivery URL given at the start is reported as invalid.
  const std::vector<Row> rows = {
      {moved, ""},
      {"http://127.0.0.1:" + port + moved, ""},
      {elsewhere.origin() + path, "server delivery URL is not trusted"},
      {"http://localhost:" + std::to_string(elsewhere.port()) + path, "server delivery URL is not trusted"},
      {"http://localhost:" + port + moved, "server delivery URL is not trusted"},
      {"http://user@127.0.0.1:" + port + moved, "server delivery URL is not trusted"},
      {"https://127.0.0.1:" + port + moved, "server delivery URL is not trusted"},
      {"ftp://127.0.0.1:" + port + moved, "server delivery URL is not trusted"},
      {"http://[::1", "server delivery URL is not trusted"},
      {path, "server request failed"},  // a redirect loop ends as the client's own limit would
  };
  for (const Row& row : rows) {
    {
      std::lock_guard lock(mutex);
      location = row.location;
    }
    PackageDownload download{"s", "d", InstallTarget::agents, sha, 1, path, "2030-01-01T00:00:00Z"};
    auto stored = api.delivery_package(download);
    if (row.error.empty()) {
      ASSERT_TRUE(stored) << row.location << ": " << stored.error();
      EXPECT_EQ(stored->sha256, sha);
    } else {
      EXPECT_EQ(stored ? std::string("(delivered)") : stored.error(), row.error) << row.location;
    }
  }
  // The refusals have to come before connecting; a client that fetched first and checked
  // afterwards would show a connection here.
  EXPECT_EQ(elsewhere.connections(), 0);
}

// Every call sends the bearer token (and a body) to the API origin only, and
// only the API origin's answer counts: a redirect elsewhere (another port,
// another host name for the same machine, the other scheme) fails the call
// before the other host hears of it, while one within the origin is
// followed, a PUT repeated as it was.
TEST(ApiClient, EveryCallFollowsRedirectsOnlyWithinTheApiOrigin) {
  // Matches on the end of the target because a followed redirect arrives with "/moved" in front.
  // The who value is placed in the record's userId or service, so the outcome tells which server
  // answered.
  auto answer = [](std::string_view target, const std::string& who) {
    if (target.ends_with("/api/v1/me"))
      return http_reply(200, R"({"userId":")" + who + R"(","email":"e@x","displayName":null})");
    if (target.ends_with("/api/v1/health")) return http_reply(200, R"({"status":"ok","service":")" + who + R"("})");
    if (target.ends_with("/api/v1/sync/skills")) return http_reply(200, R"({"skills":[],"total":0})");
    return http_reply(204, "");
  };
  LoopbackHttpServer elsewhere([&](const RecordedRequest& r) { return answer(r.target, "other"); });
  std::mutex mutex;
  std::string location;
  // An empty location gives a relative redirect: "/api/v1/me" is sent on to "/moved/api/v1/me".
  LoopbackHttpServer api_server([&](const RecordedRequest& r) {
    if (r.target.starts_with("/moved/")) return answer(r.target, "ours");
    std::lock_guard lock(mutex);
    // 307 requires the method and body to be kept, whereas clients may turn other redirects into a
    // GET; the repeated PUT needs this.
    return http_reply(307, "", "Location: " + location + "/moved" + r.target + "\r\n");
  });
  ApiClient api = client_for(api_server.origin());
  const std::string port = std::to_string(api_server.port());

  using Call = std::function<std::string()>;
  // Reduces any result to one string, either the chosen field or the error text, so calls with
  // different result types fit in one table.
  auto text = [](const auto& result, auto value) { return result ? value(*result) : result.error().text(); };
  const std::vector<std::pair<std::string, Call>> calls = {
      {"current_user", [&] { return text(api.current_user("t"), [](auto& p) { return p.user_id; }); }},
      {"health", [&] { return text(api.health(), [](auto& s) { return s.service; }); }},
      {"synced_skills", [&] { return text(api.synced_skills("t"), [](auto&) { return std::string("ours"); }); }},
      {"upload_skill",
       [&] {
         // A successful upload has no field that names the server, so it simply yields "ours", as
         // synced_skills does. For these two, the connection count at the end is what rules out
         // the other server.
         auto done = api.upload_skill("t", "k", UploadSkill{"k", "d", InstallTarget::agents, {}, "ab"});
         return done ? std::string("ours") : done.error().text();
       }},
  };
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "ours"},
      {"http://127.0.0.1:" + port, "ours"},
      {elsewhere.origin(), "server request failed"},
      {"http://localhost:" + std::to_string(elsewhere.port()), "server request failed"},
      {"http://localhost:" + port, "server request failed"},
      {"https://127.0.0.1:" + port, "server request failed"},
      {"http://user@127.0.0.1:" + port, "server request failed"},
  };
  // Crosses the seven targets with the four calls, so each kind of call is tried against each
  // redirect.
  for (const auto& [target, outcome] : rows) {
    {
      std::lock_guard lock(mutex);
      location = target;
    }
    for (const auto& [name, call] : calls) EXPECT_EQ(call(), outcome) << name << " to " << target;
  }
  EXPECT_EQ(elsewhere.connections(), 0);
  bool put_repeated = false;
  // Only the two rows within the origin can produce this target. The last match decides the flag,
  // and it stays false if no PUT was followed; the bearer token must survive the redirect along
  // with the body.
  for (const RecordedRequest& r : api_server.requests()) {
    if (r.target == "/moved/api/v1/sync/skills/k") {
      put_repeated =
          r.method == "PUT" && r.body.starts_with(R"({"name":"k")") && r.header("authorization") == "Bearer t";
    }
  }
  EXPECT_TRUE(put_repeated);
}

// A package document is read only as far as a valid package can need: the
// largest packages the validation accepts (one file of the whole 20 MiB, or
// a thousand files with the longest paths and the most Base64 padding) are
// delivered and valid, while a document one byte longer than the cap is
// refused as too large, declared or not, without reading its body.
TEST(ApiClient, PackageDocumentsAreReadOnlyAsFarAsAValidPackageCanNeed) {
  // Writes the JSON by hand, with a comma before each entry but the first. Paths go in unescaped,
  // so they must hold no quotes, backslashes or control characters.
  auto document = [](const std::vector<skills::DecodedFile>& files) {
    std::string text = R"({"sha256":")" + skills::package_hash(files) + R"(","files":[)";
    for (const auto& file : skills::encode_package_files(files)) {
      if (text.back() != '[') text += ',';
      text += R"({"path":")" + file.path + R"(","dataBase64":")" + file.data_base64 + R"("})";
    }
    return text + "]}";
  };
  std::vector<skills::DecodedFile> whole = {{"SKILL.md", std::string(skills::kMaxPackageBytes, 'a')}};
  std::vector<skills::DecodedFile> many;
  std::size_t total = 0;
  // Starts at 1 to leave one place for SKILL.md, which brings the count to exactly the permitted
  // maximum.
  for (std::size_t i = 1; i < skills::kMaxPackageFiles; ++i) {
    // Five components of a 1024-byte path; sizes of 3n+1 bytes pad most.
    std::string last = std::to_string(i);
    // Four parts of 203, four slashes and a last part of 208 make 1024 bytes. The filler shrinks
    // as the number grows, so the length stays the same while each path remains unique.
    std::string path = std::string(203, 'd') + "/" + std::string(203, 'e') + "/" + std::string(203, 'f') + "/" +
                       std::string(203, 'g') + "/" + std::string(208 - last.size(), 'h') + last;
    // 20971 is 3 × 6990 + 1, so one byte is left over and its Base64 group ends in two padding
    // characters.
    many.push_back({path, std::string(20971, 'b')});
    total += many.back().bytes.size();
  }
  // Takes whatever is left, so the total is exactly the permitted size: with 1000 files and 20 MiB
  // that is 21491 bytes.
  many.push_back({"SKILL.md", std::string(skills::kMaxPackageBytes - total, 'c')});
  // Guards the construction above: 8 is the length of "SKILL.md", so this fails if the path limit
  // moves and the long paths no longer reach it.
  ASSERT_EQ(many.back().path.size() + many.front().path.size(), 8 + skills::kMaxPackagePathBytes);

  std::map<std::string, std::pair<std::string, std::vector<skills::DecodedFile>*>> valid = {
      {"whole", {document(whole), &whole}}, {"many", {document(many), &many}}};
  const std::string sha(64, 'a');
  // Valid as documents (spaces may follow the JSON value): one byte past
  // the cap, and 30 MiB, more than any valid package can need; each
  // declared or sent in chunks.
  std::vector<std::string> oversize;
  // The order matters: the handler picks the body by the digit at the end of the requested name, 0
  // for one byte past the cap and 1 for 30 MiB.
  for (std::size_t size : {kPackageDocumentLimit + 1, std::size_t{30} << 20}) {
    oversize.push_back(R"({"sha256":")" + sha + R"(","files":[]})");
    oversize.back().resize(size, ' ');
  }
  LoopbackHttpServer server([&](const RecordedRequest& r) -> ScriptedReply {
    // Cuts the package name out of the target: "/api/v1/delivery/packages/chunked-1/…" gives
    // "chunked-1", which selects both the framing and the body.
    std::string name = r.target.substr(std::string_view("/api/v1/delivery/packages/").size());
    name = name.substr(0, name.find('/'));
    if (valid.contains(name)) return http_reply(200, valid.at(name).first);
    const std::string& body = oversize.at(name.back() - '0');
    if (name.starts_with("declared")) {
      // The head alone: a client that went on to read would wait in vain.
      return ScriptedReply{"HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n{", true};
    }
    // Chunk sizes are written in hexadecimal, so 30 MiB becomes "1e00000". The whole body travels
    // as one chunk, followed by the empty chunk that ends it.
    char size[32];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return ScriptedReply{"HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body +
                         "\r\n0\r\n\r\n"};
  });
  ApiClientSettings settings = settings_for(server.origin());
  // Long enough for a 30 MiB chunked body on a loaded machine under the
  // sanitizers; a client that waited for a declared body that never comes
  // would still fail, with another text than the one expected below.
  settings.total_timeout = 60s;
  auto api = ApiClient::create({}, settings);
  ASSERT_TRUE(api);
  auto download = [&](const std::string& name, const std::string& digest) {
    std::string url = "/api/v1/delivery/packages/" + name + "/" + digest + "?token=t";
    return api->delivery_package({"s", "d", InstallTarget::agents, digest, 1, url, "2030-01-01T00:00:00Z"});
  };
  for (auto& [name, entry] : valid) {
    const std::string digest = skills::package_hash(*entry.second);
    // Ties the cap to the validation limits: if those are raised without raising the cap, this
    // fails before the download does.
    EXPECT_LE(entry.first.size(), kPackageDocumentLimit) << name;
    auto stored = download(name, digest);
    ASSERT_TRUE(stored) << name << ": " << stored.error();
    // Delivery alone isn't enough: the files must also pass the package validation, which shows
    // that these really are packages at the limit and not just large documents.
    auto package =
        skills::validate_remote_package({"s", "s", "d", "1", InstallTarget::agents, digest, std::move(stored->files)},
                                        "s");
    EXPECT_TRUE(package) << name << ": " << (package ? "" : package.error());
  }
  for (const std::string name : {"declared-0", "chunked-0", "declared-1", "chunked-1"}) {
    auto stored = download(name, sha);
    EXPECT_EQ(stored ? std::string("(delivered)") : stored.error(), "server response is too large") << name;
  }
}

// Room for a package document is reserved before its body is read, and
// the body never holds more than that room, whatever frames it: a length
// declared beside a chunked body (which libcurl reads to the chunks' end)
// reserves as much as a body of unknown length, and a body that ends
// before its declared length fails.
TEST(ApiClient, ADeliveredDocumentNeverHoldsMoreThanItsReservation) {
  std::vector<skills::DecodedFile> files = {{"SKILL.md", "# A small skill\n"}};
  const std::string sha = skills::package_hash(files);
  const std::string document = R"({"sha256":")" + sha + R"(","files":[{"path":"SKILL.md","dataBase64":")" +
                               skills::encode_package_files(files)[0].data_base64 + R"("}]})";
  // Shared by two rows: alone it declares the true length, and after "Content-Length: 64" it
  // becomes the conflicting second one.
  const std::string length = "Content-Length: " + std::to_string(document.size()) + "\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx", document.size());
  const std::string chunks = std::string(size) + "\r\n" + document + "\r\n0\r\n\r\n";
  struct Row {
    std::string label;
    std::string head;
    std::string body;
    bool close;
    std::uint64_t reserved;
    std::string outcome;
  };
  const std::uint64_t unknown = kPackageDocumentLimit;
  // Only a single length without chunking is taken at its word; otherwise the full document limit
  // is reserved. The 64 beside a chunked body is less than the document, whose digest alone has 64
  // characters, so reserving 64 would be too little. In the last row the connection closes 100
  // bytes short of the promise.
  const std::vector<Row> rows = {
      {"length only", length, document, false, document.size(), "delivered"},
      {"chunked", "Transfer-Encoding: chunked\r\n", chunks, false, unknown, "delivered"},
      {"length beside chunked", "Content-Length: 64\r\nTransfer-Encoding: chunked\r\n", chunks, false, unknown,
       "delivered"},
      {"chunked beside length", "Transfer-Encoding: chunked\r\nContent-Length: 64\r\n", chunks, false, unknown,
       "delivered"},
      {"two lengths", "Content-Length: 64\r\n" + length, document, true, unknown, ""},
      {"close-delimited", "", document, true, unknown, "delivered"},
      {"length larger than the body", "Content-Length: " + std::to_string(document.size() + 100) + "\r\n", document,
       true, document.size() + 100, "failed to read server response"},
  };
  std::mutex mutex;
  // Points into rows, which is declared before the server and never changes, so the handler's
  // pointer stays valid while the server runs.
  const Row* current = nullptr;
  LoopbackHttpServer server([&](const RecordedRequest&) {
    std::lock_guard lock(mutex);
    return ScriptedReply{"HTTP/1.1 200 X\r\n" + current->head + "\r\n" + current->body, false, current->close};
  });
  ApiClient api = client_for(server.origin());
  const std::string url = "/api/v1/delivery/packages/s/" + sha + "?token=t";
  for (const Row& row : rows) {
    {
      std::lock_guard lock(mutex);
      current = &row;
    }
    // Fresh for each row and empty at first, so a reservation that was never asked for is told
    // apart from one of zero bytes.
    std::optional<std::uint64_t> reserved;
    auto stored = api.delivery_package({"s", "d", InstallTarget::agents, sha, 1, url, "2030-01-01T00:00:00Z"},
                                       [&](std::uint64_t most_bytes) {
                                         // Returns true to let the download go on, and keeps the
                                         // amount for the checks below.
                                         reserved = most_bytes;
                                         return true;
                                       });
    // Holds for the failing row too: the room is asked for before it is known whether the body
    // will be complete.
    ASSERT_TRUE(reserved) << row.label;
    EXPECT_EQ(*reserved, row.reserved) << row.label;
    if (stored) {
      EXPECT_LE(document.size(), *reserved) << row.label;
    }
    // Two lengths that disagree leave the length unknown; what libcurl then
    // makes of the body may differ between its versions, never the room.
    if (row.outcome.empty()) continue;
    EXPECT_EQ(stored ? std::string("delivered") : stored.error(), row.outcome) << row.label;
  }
}

// A delivery URL of a scheme other than http and https is readable, only
// not ours to fetch; one that does not parse at all stays invalid.
TEST(ApiClient, DeliveryUrlsOfOtherSchemesAreNotTrusted) {
  LoopbackHttpServer server([](const RecordedRequest&) { return http_reply(200, "{}"); });
  ApiClient api = client_for(server.origin());
  const std::string sha(64, 'a');
  struct Row {
    std::string url;
    std::string error;
  };
  // Separates URLs that parse but have a foreign scheme from those that don't parse, here an
  // unclosed bracket and a space in the host. The ftp row names the test server's own port, so a
  // connection attempt would be counted.
  const std::vector<Row> rows = {
      {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/delivery/packages/" + sha + "?token=t",
       "server delivery URL is not trusted"},
      {"javascript:alert(1)", "server delivery URL is not trusted"},
      {"file:///api/v1/delivery/packages/" + sha + "?token=t", "server delivery URL is not trusted"},
      {"http://[::1/api/v1/delivery/packages/" + sha + "?token=t", "server delivery URL is invalid"},
      {"http://exa mple/api/v1/delivery/packages/" + sha + "?token=t", "server delivery URL is invalid"},
  };
  for (const Row& row : rows) {
    PackageDownload download{"s", "d", InstallTarget::agents, sha, 1, row.url, "2030-01-01T00:00:00Z"};
    auto stored = api.delivery_package(download);
    EXPECT_EQ(stored ? std::string("(delivered)") : stored.error(), row.error) << row.url;
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(ApiClient, HealthAndProfileReadTheirRecords) {
  // Keyed by the authorization header, with "none" for a request without one. The entry must be
  // set before the call, since at() throws for a missing key.
  std::map<std::string, ScriptedReply> replies;
  std::mutex mutex;
  LoopbackHttpServer server([&](const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    return replies.at(r.header("authorization").value_or("none"));
  });
  ApiClient api = client_for(server.origin());
  struct Case {
    ScriptedReply reply;
    std::string outcome;
  };
  // Unknown fields are dropped and empty strings are accepted, but a missing field or a number in
  // place of a string makes the record invalid. An error status gives its code and the server's
  // message.
  const std::vector<Case> health = {
      {http_reply(200, R"({"status":"ok","service":"norvelta-cloud","version":"9"})"),
       R"({"status":"ok","service":"norvelta-cloud"})"},
      {http_reply(200, R"({"status":"","service":""})"), R"({"status":"","service":""})"},
      {http_reply(200, R"({"status":"ok"})"), "server returned invalid JSON"},
      {http_reply(200, R"({"status":1,"service":"x"})"), "server returned invalid JSON"},
      {http_reply(503, R"({"message":"maintenance"})"), "norvelta_http_error:503:maintenance"},
  };
  for (const Case& c : health) {
    {
      std::lock_guard lock(mutex);
      replies["none"] = c.reply;
    }
    auto status = api.health();
    EXPECT_EQ(status ? base::json::write(*status) : status.error(), c.outcome);
  }
  // A missing displayName is written back as null, and the fields come out in a fixed order
  // whatever order they arrived in. The email may not be null, and a repeated key is refused
  // rather than letting one value win. A 401 without a body ends after the code, with no trailing
  // colon.
  const std::vector<Case> profile = {
      {http_reply(200, R"({"userId":"u1","email":"a@b.c"})"), R"({"userId":"u1","email":"a@b.c","displayName":null})"},
      {http_reply(200, R"({"displayName":null,"email":"a@b.c","userId":"u1","plan":"pro"})"),
       R"({"userId":"u1","email":"a@b.c","displayName":null})"},
      {http_reply(200, R"({"userId":"u1","email":"a@b.c","displayName":"Ann"})"),
       R"({"userId":"u1","email":"a@b.c","displayName":"Ann"})"},
      {http_reply(200, R"({"userId":"u1","email":null})"), "server returned invalid JSON"},
      {http_reply(200, R"({"userId":"u1","userId":"u2","email":"a@b.c"})"), "server returned invalid JSON"},
      {http_reply(401, R"({"message":"token expired"})"), "norvelta_http_error:401:token expired"},
      {http_reply(401, ""), "norvelta_http_error:401"},
  };
  for (const Case& c : profile) {
    {
      std::lock_guard lock(mutex);
      replies["Bearer session"] = c.reply;
    }
    auto user = api.current_user("session");
    EXPECT_EQ(user ? base::json::write(*user) : user.error(), c.outcome);
  }
  auto requests = server.requests();
  // The health cases ran first and the profile cases last, so the two ends of the record show the
  // path each call uses.
  EXPECT_EQ(requests.front().target, "/api/v1/health");
  EXPECT_EQ(requests.back().target, "/api/v1/me");
}

TEST(ApiClient, TransportFailuresGiveTheirTexts) {
  int closed_port;
  {
    // The temporary server is destroyed at the end of this statement, which leaves a port number
    // that was just in use but no longer has this server listening.
    closed_port = LoopbackHttpServer([](const RecordedRequest&) { return ScriptedReply{}; }).port();
  }
  LoopbackHttpServer server([](const RecordedRequest& r) -> ScriptedReply {
    if (r.target == "/api/v1/health") return {"", true};  // never answers
    return {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"userId\":", true};  // stops mid-body
  });
  // The short limit keeps the two stalled cases quick. value() throws if the client can't be
  // built, so a bad origin can't pass for a transport failure.
  auto make = [](std::string origin) {
    ApiClientSettings settings = settings_for(std::move(origin));
    settings.total_timeout = 300ms;
    return ApiClient::create({}, settings).value();
  };
  EXPECT_EQ(make("http://127.0.0.1:" + std::to_string(closed_port)).health().error(), "server is unavailable");
  EXPECT_EQ(make(server.origin()).health().error(), "server request timed out");
  // The headers arrive and promise 100 bytes, but only 10 follow. Once a response has begun, a
  // stall is reported as a failed read, unlike the silent health call above, which counts as a
  // timeout.
  EXPECT_EQ(make(server.origin()).current_user("t").error(), "failed to read server response");
}

}  // namespace
}  // namespace norvelta::server
