#include "base/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/environment.h"
#include "support/http_server.h"
#include "support/poll.h"

namespace norvelta::base::http {
namespace {

using namespace std::chrono_literals;
using test_support::http_reply;
using test_support::LoopbackHttpServer;
using test_support::RecordedRequest;
using test_support::ScriptedReply;

std::shared_ptr<Client> make_client(ClientOptions options = {}) {
  if (options.user_agent.empty()) options.user_agent = "norvelta-test";
  auto client = Client::create(std::move(options));
  if (!client) ADD_FAILURE() << client.error();
  return *client;
}

// The whole body, or the transport error that broke it off.
TransportResult<std::string> read_all(Response& response) {
  std::string body;
  while (true) {
    auto chunk = response.next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return body;
    body += *chunk;
  }
}

TEST(ProxySettings, ReadsUpperCaseFirstAndNothingUnderCgi) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string http, https, no_proxy;
  };
  const std::vector<Case> cases = {
      {{}, "", "", ""},
      {{{"HTTP_PROXY", "http://u:1"}, {"http_proxy", "http://l:1"}}, "http://u:1", "", ""},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://l:1"}}, "http://l:1", "", ""},
      {{{"https_proxy", "http://s:1"}, {"ALL_PROXY", "socks5://a:1"}}, "socks5://a:1", "http://s:1", ""},
      {{{"all_proxy", "http://a:1"}, {"no_proxy", "localhost,.corp"}}, "http://a:1", "http://a:1", "localhost,.corp"},
      {{{"NO_PROXY", "*"}, {"no_proxy", "x"}}, "", "", "*"},
      {{{"HTTP_PROXY", "http://u:1"}, {"ALL_PROXY", "http://a:1"}, {"NO_PROXY", "x"}, {"REQUEST_METHOD", "GET"}},
       "",
       "",
       ""},
  };
  for (const Case& c : cases) {
    auto settings = ProxySettings::from_environment(MapEnvironment(c.env));
    EXPECT_EQ(settings.http, c.http);
    EXPECT_EQ(settings.https, c.https);
    EXPECT_EQ(settings.no_proxy, c.no_proxy);
    EXPECT_EQ(&settings.for_scheme("https"), &settings.https);
    EXPECT_EQ(&settings.for_scheme("http"), &settings.http);
  }
}

TEST(HttpClient, SendsHeadersInOrderAndReusesOneConnection) {
  LoopbackHttpServer server([](const RecordedRequest& r) { return http_reply(200, "echo:" + r.body); });
  auto client = make_client({.user_agent = "agent/1"});
  for (int i = 0; i < 3; ++i) {
    Request request{.method = i == 2 ? "POST" : "GET",
                    .url = server.origin() + "/p?q=" + std::to_string(i),
                    .headers = {{"x-b", "2"}, {"x-a", "1"}, {"x-empty", ""}}};
    if (i == 2) request.body = "{}";
    auto response = client->send(request);
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->content_length(), i == 2 ? 7u : 5u);
    auto body = read_all(*response);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, i == 2 ? "echo:{}" : "echo:");
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(requests[0].head, "GET /p?q=0 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                  "\r\nUser-Agent: agent/1\r\nAccept: */*\r\nx-b: 2\r\nx-a: 1\r\nx-empty:\r\n");
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].body, "{}");
  EXPECT_FALSE(requests[2].header("content-type"));
  EXPECT_FALSE(requests[2].header("expect"));
}

TEST(HttpClient, ConcurrentRequestsShareOneConnectionCache) {
  LoopbackHttpServer server([](const RecordedRequest& r) { return http_reply(200, r.target); });
  auto client = make_client();
  constexpr int threads = 6, rounds = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto response = client->send({.url = server.origin() + path});
        if (response && read_all(*response).value_or("") == path) ++good;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(good.load(), threads * rounds);
  // Connections are taken from and returned to the one cache: never more
  // than one per thread that was in flight at once.
  EXPECT_LE(server.connections(), threads);
}

TEST(HttpClient, BadHeaderValueOrUrlFailsWithoutAnyConnection) {
  LoopbackHttpServer server([](const RecordedRequest&) { return http_reply(200, ""); });
  auto client = make_client();
  const std::vector<std::string> bad_values = {"a\rb",  "a\nb", "a\r\nx-injected: 1", std::string("a\0b", 3),
                                               "a\x7f", "\x01"};
  for (const std::string& value : bad_values) {
    auto response = client->send({.url = server.origin() + "/", .headers = {{"authorization", "Bearer " + value}}});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, TransportErrorKind::other);
    EXPECT_FALSE(response.error().head_received);
  }
  for (std::string url : {server.origin() + "/a b", server.origin() + "/\r\n", std::string("not a url")}) {
    auto response = client->send({.url = url});
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().kind, TransportErrorKind::other) << url;
  }
  auto bad_name = client->send({.url = server.origin() + "/", .headers = {{"x a", "1"}}});
  EXPECT_FALSE(bad_name);
  EXPECT_EQ(server.connections(), 0);
  // Tabs and bytes above ASCII are allowed in a value.
  auto fine = client->send({.url = server.origin() + "/", .headers = {{"x-v", "a\tb \xc3\xa9"}}});
  EXPECT_TRUE(fine);
}

TEST(HttpClient, OnlyTheFinalHeadCounts) {
  LoopbackHttpServer server([](const RecordedRequest& r) -> ScriptedReply {
    if (r.target == "/interim") {
      return {
          "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\nx-interim: 1\r\n\r\n"
          "HTTP/1.1 200 OK\r\nx-final: 1\r\nContent-Length: 2\r\n\r\nok"};
    }
    if (r.target.starts_with("/hop/")) {
      int n = std::stoi(r.target.substr(5));
      std::string next = n == 0 ? "/end" : "/hop/" + std::to_string(n - 1);
      return http_reply(302, "redirect body", "Location: " + next + "\r\nx-hop: " + std::to_string(n) + "\r\n");
    }
    if (r.target == "/ftp") return http_reply(301, "", "Location: ftp://127.0.0.1/x\r\n");
    return http_reply(200, "end", "x-final: 2\r\n");
  });
  auto client = make_client();

  auto interim = client->send({.url = server.origin() + "/interim"});
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status(), 200);
  EXPECT_EQ(interim->headers(), (std::vector<Header>{{"x-final", "1"}, {"content-length", "2"}}));
  EXPECT_EQ(read_all(*interim).value(), "ok");

  // Ten redirects are followed; their heads and bodies are dropped.
  auto ten = client->send({.url = server.origin() + "/hop/9"});
  ASSERT_TRUE(ten) << ten.error().detail;
  EXPECT_EQ(ten->status(), 200);
  EXPECT_FALSE(ten->header("x-hop"));
  EXPECT_EQ(ten->header("x-final"), "2");
  EXPECT_EQ(ten->effective_url(), server.origin() + "/end");
  EXPECT_EQ(read_all(*ten).value(), "end");

  // An eleventh is a failure of the request, not an answer.
  auto eleven = client->send({.url = server.origin() + "/hop/10"});
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, TransportErrorKind::other);
  EXPECT_FALSE(eleven.error().head_received);

  // Another scheme is another origin.
  auto ftp = client->send({.url = server.origin() + "/ftp"});
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().kind, TransportErrorKind::redirect_refused);

  // Without following, the redirect itself is the answer.
  auto unfollowed = client->send({.url = server.origin() + "/hop/0", .follow_redirects = false});
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->status(), 302);
  EXPECT_EQ(unfollowed->header("location"), "/end");
  EXPECT_EQ(read_all(*unfollowed).value(), "redirect body");
}

// Redirects are followed only within the origin of the request: one to
// another port, another name for the same host, the other scheme or with
// user information is refused before its target hears of it, whatever the
// status; one within the origin is followed with the request's
// credentials, its method and body changed as a browser changes them.
TEST(HttpClient, RedirectsAreFollowedOnlyWithinTheRequestsOrigin) {
  LoopbackHttpServer other([](const RecordedRequest&) { return http_reply(200, "other"); });
  std::mutex mutex;
  std::string location;
  int status = 302;
  LoopbackHttpServer first([&](const RecordedRequest& r) {
    if (r.target.starts_with("/final")) return http_reply(200, r.method + " " + r.body);
    std::lock_guard lock(mutex);
    return http_reply(status, "", "Location: " + location + "\r\n");
  });
  auto client = make_client();
  const std::string port = std::to_string(first.port());
  const std::vector<Header> credentials = {{"authorization", "Bearer secret"}, {"content-type", "text/plain"}};

  struct Row {
    std::string location;
    bool followed;
  };
  const std::vector<Row> rows = {
      {"/final", true},
      {"final?q=1#fragment", true},
      {"http://127.0.0.1:" + port + "/final", true},
      {other.origin() + "/final", false},
      {"http://localhost:" + port + "/final", false},
      {"https://127.0.0.1:" + port + "/final", false},
      {"http://user:pw@127.0.0.1:" + port + "/final", false},
      {"http://[::1", false},
  };
  for (int code : {301, 302, 303, 307, 308}) {
    for (const Row& row : rows) {
      {
        std::lock_guard lock(mutex);
        location = row.location;
        status = code;
      }
      const std::string label = std::to_string(code) + " to " + row.location;
      auto response =
          client->send({.method = "POST", .url = first.origin() + "/go", .headers = credentials, .body = "payload"});
      if (!row.followed) {
        ASSERT_FALSE(response) << label;
        EXPECT_EQ(response.error().kind, TransportErrorKind::redirect_refused) << label;
        continue;
      }
      ASSERT_TRUE(response) << label << ": " << response.error().detail;
      EXPECT_EQ(response->status(), 200) << label;
      // 301, 302 and 303 turn the POST into a bodiless GET; 307 and 308
      // repeat it.
      const bool repeated = code == 307 || code == 308;
      EXPECT_EQ(read_all(*response).value(), repeated ? "POST payload" : "GET ") << label;
      const RecordedRequest last = first.requests().back();
      EXPECT_EQ(last.header("authorization"), "Bearer secret") << label;
      EXPECT_EQ(last.header("content-type").has_value(), repeated) << label;
    }
  }
  EXPECT_EQ(other.connections(), 0);

  // A 303 turns a PUT into a GET too; a 302 repeats it.
  {
    std::lock_guard lock(mutex);
    location = "/final";
    status = 303;
  }
  auto put = client->send({.method = "PUT", .url = first.origin() + "/go", .body = "x"});
  ASSERT_TRUE(put);
  EXPECT_EQ(read_all(*put).value(), "GET ");
  {
    std::lock_guard lock(mutex);
    status = 302;
  }
  put = client->send({.method = "PUT", .url = first.origin() + "/go", .body = "x"});
  ASSERT_TRUE(put);
  EXPECT_EQ(read_all(*put).value(), "PUT x");

  // The hook sees each followed redirect's answer and changes the next
  // request before it goes out.
  std::vector<std::string> seen;
  auto hooked = client->send(
      {.url = first.origin() + "/go", .on_redirect = [&](const Response& redirect, Request& next) {
         seen.push_back(std::to_string(redirect.status()) + " " + redirect.effective_url() + " -> " + next.url);
         next.headers.push_back({"cookie", "hop=1"});
       }});
  ASSERT_TRUE(hooked);
  EXPECT_EQ(seen, std::vector<std::string>{"302 " + first.origin() + "/go -> " + first.origin() + "/final"});
  EXPECT_EQ(first.requests().back().header("cookie"), "hop=1");
}

// The length a response declares counts only where it frames the body: a
// transfer coding beside it, or lengths that disagree, leave it unknown,
// and libcurl indeed reads past it then.
TEST(HttpClient, ADeclaredLengthCountsOnlyWhenItFramesTheBody) {
  const std::string chunked = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  struct Case {
    std::string head;
    std::string body;
    std::optional<std::uint64_t> length;
    std::string read;
  };
  const std::vector<Case> cases = {
      {"Content-Length: 5\r\n", "hello", 5, "hello"},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", "hello", 5, "hello"},
      {"Transfer-Encoding: chunked\r\n", chunked, std::nullopt, "hello world"},
      {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", chunked, std::nullopt, "hello world"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", chunked, std::nullopt, "hello world"},
      {"Content-Length: 3, 3\r\n", "hel", std::nullopt, "hel"},
      {"Content-Length: +3\r\n", "hel", std::nullopt, "hel"},
  };
  for (const Case& c : cases) {
    LoopbackHttpServer server([&](const RecordedRequest&) {
      return ScriptedReply{"HTTP/1.1 200 OK\r\n" + c.head + "\r\n" + c.body, false, true};
    });
    auto response = make_client()->send({.url = server.origin() + "/"});
    ASSERT_TRUE(response) << c.head;
    EXPECT_EQ(response->content_length(), c.length) << c.head;
    EXPECT_EQ(read_all(*response).value_or("(failed)"), c.read) << c.head;
  }
  // Two lengths that disagree: libcurl takes one of them, so neither is
  // known to frame the body.
  LoopbackHttpServer twice([](const RecordedRequest&) {
    return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nhello", false, true};
  });
  auto response = make_client()->send({.url = twice.origin() + "/"});
  if (response) {
    EXPECT_EQ(response->content_length(), std::nullopt);
  }
}

TEST(HttpClient, ClassifiesTransportFailures) {
  // A port with nothing listening: bind one, then close it.
  int closed_port;
  {
    closed_port = LoopbackHttpServer([](const RecordedRequest&) { return ScriptedReply{}; }).port();
  }

  LoopbackHttpServer server([](const RecordedRequest& r) -> ScriptedReply {
    if (r.target == "/silent") return {"", true};
    if (r.target == "/half") return {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome", true};
    if (r.target == "/cut") return {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome", false, true};
    if (r.target == "/bad-chunk") return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, true};
    return {"", false, true};  // closed without an answer
  });
  auto client = make_client({.total_timeout = 400ms});

  struct Case {
    std::string url;
    std::optional<std::chrono::milliseconds> stall;
    TransportErrorKind kind;
    bool head_received;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", {}, TransportErrorKind::connect_failed, false},
      {server.origin() + "/silent", {}, TransportErrorKind::timed_out, false},
      {server.origin() + "/half", {}, TransportErrorKind::timed_out, true},
      {server.origin() + "/half", 150ms, TransportErrorKind::timed_out, true},
      {server.origin() + "/cut", {}, TransportErrorKind::other, true},
      {server.origin() + "/bad-chunk", {}, TransportErrorKind::other, true},
      {server.origin() + "/nothing", {}, TransportErrorKind::other, false},
  };
  for (const Case& c : cases) {
    Request request{.url = c.url};
    if (c.stall) {
      request.stall_timeout = *c.stall;
      request.total_timeout = 0ms;
    }
    auto response = client->send(request);
    TransportError error;
    if (response) {
      auto body = read_all(*response);
      ASSERT_FALSE(body) << c.url;
      error = body.error();
    } else {
      error = response.error();
    }
    EXPECT_EQ(error.kind, c.kind) << c.url << ": " << error.detail;
    EXPECT_EQ(error.head_received, c.head_received) << c.url;
  }
}

TEST(HttpClient, UsesOnlyTheProxiesItWasGiven) {
  LoopbackHttpServer proxy([](const RecordedRequest&) { return http_reply(200, "via proxy"); });
  LoopbackHttpServer direct([](const RecordedRequest&) { return http_reply(200, "direct"); });

  // libcurl would read these itself; the client must ignore them.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  auto plain = make_client();
  auto response = plain->send({.url = direct.origin() + "/"});
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(response) << response.error().detail;
  EXPECT_EQ(read_all(*response).value(), "direct");

  auto proxied = make_client({.proxies = {.http = proxy.origin(), .https = "", .no_proxy = "bypass.invalid"}});
  auto through = proxied->send({.url = "http://cloud.invalid/api?x=1"});
  ASSERT_TRUE(through) << through.error().detail;
  EXPECT_EQ(read_all(*through).value(), "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://cloud.invalid/api?x=1");

  auto bypass = proxied->send({.url = "http://bypass.invalid/"});
  ASSERT_FALSE(bypass);
  EXPECT_EQ(bypass.error().kind, TransportErrorKind::connect_failed);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// A relay forwards a page's request as it was made: no user agent or Accept
// line of the client's own, and the body exactly as the server sent it,
// encoded or not.
TEST(HttpClient, WithoutDefaultsSendsOnlyTheGivenHeadersAndKeepsTheBodyAsSent) {
  const std::string encoded = "\x1f\x8b not really gzip";
  LoopbackHttpServer server(
      [&](const RecordedRequest&) { return http_reply(200, encoded, "Content-Encoding: gzip\r\n"); });
  auto client = Client::create({});
  ASSERT_TRUE(client) << client.error();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  struct Case {
    std::vector<Header> headers;
    std::string head;
  };
  const Case cases[] = {
      {{{"x-a", "1"}}, "GET /p HTTP/1.1\r\n" + host + "x-a: 1\r\n"},
      {{{"Accept", "text/html"}, {"user-agent", "WebKit"}},
       "GET /p HTTP/1.1\r\n" + host + "Accept: text/html\r\nuser-agent: WebKit\r\n"},
  };
  for (const Case& c : cases) {
    auto response = (*client)->send({.url = server.origin() + "/p", .headers = c.headers, .default_accept = false});
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->header("content-encoding"), "gzip");
    EXPECT_EQ(read_all(*response).value(), encoded);
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].head, cases[i].head);
}

// Setting the cancel flag ends a request that waits for its head or for the
// rest of its body, as a failure of its own (not a time-out).
TEST(HttpClient, ACancelledRequestEnds) {
  struct Case {
    std::string reply;
    bool head_received;
  };
  const Case cases[] = {
      {"", false},
      {"HTTP/1.1 200 X\r\nContent-Length: 100\r\n\r\nonly ten b", true},
  };
  for (const Case& c : cases) {
    LoopbackHttpServer server([&](const RecordedRequest&) { return ScriptedReply{c.reply, /*stall=*/true}; });
    auto client = make_client();
    std::atomic<bool> cancel{false}, head{false};
    // The request is cancelled while it waits: for the head once the server
    // has it, or for the rest of the body once the head has arrived.
    std::thread canceller([&] {
      test_support::poll_until([&] { return c.head_received ? head.load() : !server.requests().empty(); }, 20s);
      cancel = true;
    });
    TransportError error;
    auto response = client->send({.url = server.origin() + "/", .total_timeout = 30s, .cancel = &cancel});
    head = response.has_value();
    if (response) {
      auto body = read_all(*response);
      ASSERT_FALSE(body);
      error = body.error();
    } else {
      error = response.error();
    }
    canceller.join();
    EXPECT_EQ(error.kind, TransportErrorKind::other) << error.detail;
    EXPECT_EQ(error.head_received, c.head_received);
  }
}

}  // namespace
}  // namespace norvelta::base::http
