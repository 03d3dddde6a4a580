/*
 * Passes real HTTP responses through the helpers that check a status, read a body under a limit
 * and decode a record. A test stores a raw reply for a path, fetches that path with the real
 * client and hands the response to ensure_success, read_body_limited or response_json. Because the
 * replies are raw bytes, cut bodies and broken chunks fail in the client's own reading code.
 * Replies have to be stored before the fetch, or the path answers 404. The two functions that only
 * map errors and bodies to text are called directly, without a server.
 */
#include "server/responses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/records.h"
#include "support/http_server.h"

namespace norvelta::server {
namespace {

using test_support::http_reply;
using test_support::LoopbackHttpServer;
using test_support::RecordedRequest;
using test_support::ScriptedReply;

// A loopback server that answers each path with the reply a test put there.
class ScriptedServer {
 public:
  // The handler captures this and looks replies up under the lock that on() also takes. The lookup
  // uses the exact request target and returns a copy, so a stored reply can be served again.
  ScriptedServer()
      : server_([this](const RecordedRequest& r) {
          std::lock_guard lock(mutex_);
          auto it = replies_.find(r.target);
          return it == replies_.end() ? http_reply(404, "") : it->second;
        }) {
    // The time limit only keeps a broken build from hanging the suite.
    auto client = base::http::Client::create({.user_agent = "test", .total_timeout = std::chrono::seconds(10)});
    client_ = *client;
  }
  // Storing a second reply for the same path replaces the first.
  void on(const std::string& path, ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  // Returns once the response head has arrived, with the body possibly still unread. That is what
  // lets a test fetch a reply whose body never comes and leave the limit check to the helper under
  // test.
  base::http::Response get(const std::string& path) {
    auto response = client_->send({.url = server_.origin() + path});
    EXPECT_TRUE(response) << path << ": " << response.error().detail;
    return std::move(*response);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, ScriptedReply> replies_;
  // Has to stay below mutex_ and replies_: members are destroyed in reverse order, so the server
  // goes away before the lock and map its handler uses.
  LoopbackHttpServer server_;
  std::shared_ptr<base::http::Client> client_;
};

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Chunked transfer encoding of `body`, in pieces of `size` bytes.
std::string chunked(const std::string& body, std::size_t size, int status = 200) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The last piece may be shorter, because substr stops at the end of the body. An empty body
  // skips the loop and gives only the closing chunk.
  for (std::size_t at = 0; at < body.size(); at += size) {
    std::string piece = body.substr(at, size);
    // Chunk sizes are written in hexadecimal, so 65536 becomes "10000". With 64-bit sizes the
    // longest line is 16 digits, a line break of two characters and the terminator, 19 bytes in
    // all.
    char length[32];
    std::snprintf(length, sizeof length, "%zx\r\n", piece.size());
    out += length + piece + "\r\n";
  }
  // The zero-length chunk ends the body; without it the client would see a cut-off response.
  return out + "0\r\n\r\n";
}

// The text depends on the kind alone: the detail "x" shows up in none of the expected messages.
TEST(RequestError, MapsEachKindToItsText) {
  using base::http::TransportErrorKind;
  EXPECT_EQ(request_error({TransportErrorKind::timed_out, false, "x"}), "server request timed out");
  EXPECT_EQ(request_error({TransportErrorKind::connect_failed, false, "x"}), "server is unavailable");
  EXPECT_EQ(request_error({TransportErrorKind::other, false, "x"}), "server request failed");
}

TEST(ServerErrorMessage, ReadsAStringOrTheStringsOfAnArray) {
  // 300 characters, most of them two, three or four bytes long.
  std::string long_text = repeat("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 100);
  struct Case {
    std::string body;
    std::optional<std::string> message;
  };
  // Messages are cut to 256 characters, counted as code points and not bytes: the repeated piece
  // has 3 characters in 9 bytes, and 85 pieces plus one more character make 256. For an array the
  // cut applies to the joined text, so 200 + 2 for the separator + 54 is again 256. Items that
  // aren't strings are skipped without leaving an empty place. An array with no strings gives an
  // empty message, while null, a number or an object gives none.
  const std::vector<Case> cases = {
      {R"({"message":"Team not found"})", "Team not found"},
      {" \n{\"message\":\"a:b\\nc\",\"code\":1}\t", "a:b\nc"},
      {R"({"message":["first",3,"second",null,{"x":1}]})", "first, second"},
      {R"({"message":[]})", ""},
      {R"({"message":[1,false]})", ""},
      {R"({"message":""})", ""},
      {"{\"message\":\"" + long_text + "\"}", repeat("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 85) + "\xC3\xA9"},
      {R"({"message":[")" + repeat("x", 200) + R"(",")" + repeat("y", 200) + R"("]})",
       repeat("x", 200) + ", " + repeat("y", 54)},
      {R"({"message":null})", std::nullopt},
      {R"({"message":42})", std::nullopt},
      {R"({"message":{"text":"x"}})", std::nullopt},
      {R"({"error":"x"})", std::nullopt},
      {R"(["message"])", std::nullopt},
      {R"({"message":"x"} trailing)", std::nullopt},
      {R"({"message":"x")", std::nullopt},
      {"{\"message\":\"\xFF\"}", std::nullopt},
      {"", std::nullopt},
      {"<html>Bad gateway</html>", std::nullopt},
      {R"({"message":"a","message":"b"})", std::nullopt},
  };
  // Comparing optionals keeps an empty message apart from no message, a difference that the error
  // marker relies on.
  for (const Case& c : cases) EXPECT_EQ(server_error_message(c.body), c.message) << c.body;
}

TEST(EnsureSuccess, PassesTwoHundredsAndTurnsTheRestIntoTheMarker) {
  ScriptedServer server;
  struct Case {
    ScriptedReply reply;
    std::optional<std::string> error;  // nullopt: passes
  };
  // The wrapper adds 14 bytes to the 16384 letters, so the body is just past 16 KiB although it is
  // valid JSON with a readable message.
  const std::string big = R"({"message":")" + std::string(16384, 'x') + R"("})";
  // The marker ends in a colon when there is a message, even an empty one: an empty array gives
  // "400:", a null message plain "500". A body that is too big, isn't JSON or breaks off early
  // costs only the message; the status is still reported. The last row declares 50 bytes but sends
  // 11.
  const std::vector<Case> cases = {
      {http_reply(200, "body"), std::nullopt},
      {http_reply(201, ""), std::nullopt},
      {{"HTTP/1.1 204 No Content\r\n\r\n"}, std::nullopt},
      {http_reply(300, ""), "norvelta_http_error:300"},
      {{"HTTP/1.1 304 Not Modified\r\n\r\n"}, "norvelta_http_error:304"},
      {http_reply(404, R"({"message":"Team not found"})"), "norvelta_http_error:404:Team not found"},
      {http_reply(400, R"({"message":["a",1,"b"]})"), "norvelta_http_error:400:a, b"},
      {http_reply(400, R"({"message":[]})"), "norvelta_http_error:400:"},
      {http_reply(401, R"({"message":"expired: sign in"})"), "norvelta_http_error:401:expired: sign in"},
      {http_reply(500, "not json"), "norvelta_http_error:500"},
      {http_reply(500, R"({"code":1})"), "norvelta_http_error:500"},
      {http_reply(500, R"({"message":null})"), "norvelta_http_error:500"},
      {http_reply(500, big), "norvelta_http_error:500"},
      // Without a declared length, cut off once it grows past 16 KiB.
      {{chunked(big, 4096, 502)}, "norvelta_http_error:502"},
      {{"HTTP/1.1 503 X\r\nContent-Length: 50\r\n\r\n{\"message\":", false, true}, "norvelta_http_error:503"},
  };
  // (A 1xx status is never final over HTTP/1.1: the client skips such heads.)
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each row gets its own path, so replies don't overwrite each other and the printed path tells
    // which row failed.
    std::string path = "/case/" + std::to_string(i);
    server.on(path, cases[i].reply);
    auto outcome = ensure_success(server.get(path));
    if (cases[i].error) {
      ASSERT_FALSE(outcome) << path;
      EXPECT_EQ(outcome.error(), *cases[i].error) << path;
    } else {
      ASSERT_TRUE(outcome) << path << ": " << outcome.error();
    }
  }
}

TEST(ReadBodyLimited, AppliesTheLimitToTheDeclaredLengthAndTheRunningTotal) {
  ScriptedServer server;
  constexpr std::size_t limit = kApiJsonLimit;
  // One body of exactly the limit and one a byte longer, since the limit itself is still allowed.
  const std::string exact(limit, 'a');
  const std::string over(limit + 1, 'a');
  struct Case {
    std::string path;
    ScriptedReply reply;
    std::optional<std::string> error;
  };
  // The chunked and until-close replies declare no length, so only the running total can stop
  // them. A body cut after 3 of its 10 declared bytes is a read failure, not a short success, and
  // so is a chunk size such as "zz" that isn't hexadecimal.
  const std::vector<Case> cases = {
      {"/exact", http_reply(200, exact), std::nullopt},
      {"/exact-chunked", {chunked(exact, 65536)}, std::nullopt},
      // Refused on the declared length alone: the server never sends the body.
      {"/declared",
       {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n", true},
       "server response is too large"},
      // Chunks of 64 KiB, the last one a single byte past the limit.
      {"/grows", {chunked(over, 65536)}, "server response is too large"},
      {"/until-close",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over, false, true},
       "server response is too large"},
      {"/cut", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, true}, "failed to read server response"},
      {"/bad-chunk",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, true},
       "failed to read server response"},
  };
  for (const Case& c : cases) {
    server.on(c.path, c.reply);
    auto body = read_body_limited(server.get(c.path), limit);
    if (c.error) {
      ASSERT_FALSE(body) << c.path;
      EXPECT_EQ(body.error(), *c.error) << c.path;
    } else {
      ASSERT_TRUE(body) << c.path << ": " << body.error();
      // Both passing bodies are exactly as long as the limit, so one size check serves for them.
      EXPECT_EQ(body->size(), limit) << c.path;
    }
  }
}

TEST(ResponseJson, DecodesOneRecordStrictly) {
  ScriptedServer server;
  struct Case {
    ScriptedReply reply;
    std::string outcome;  // the record written back, or the error text
  };
  // The 204 passes the status check but its empty body is not a JSON document. The 503 body would
  // not decode as a status record either, so getting the marker shows that the status is judged
  // first. The last row relies on kApiJsonLimit staying below 3000000.
  const std::vector<Case> cases = {
      {http_reply(200, R"({"service":"cloud","status":"ok","extra":[1]})"), R"({"status":"ok","service":"cloud"})"},
      {http_reply(200, R"({"status":"ok","service":"cloud"} x)"), "server returned invalid JSON"},
      {http_reply(200, R"({"status":"ok"})"), "server returned invalid JSON"},
      {http_reply(200, R"({"status":1,"service":"cloud"})"), "server returned invalid JSON"},
      {http_reply(200, R"({"status":"ok","status":"ok","service":"cloud"})"), "server returned invalid JSON"},
      {{"HTTP/1.1 204 No Content\r\n\r\n"}, "server returned invalid JSON"},
      {http_reply(503, R"({"message":"down"})"), "norvelta_http_error:503:down"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n", true}, "server response is too large"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string path = "/record/" + std::to_string(i);
    server.on(path, cases[i].reply);
    auto record = response_json<ServerStatus>(server.get(path), kApiJsonLimit);
    // Record and error are compared as one string, so a row that expects an error also fails if a
    // record is decoded.
    EXPECT_EQ(record ? base::json::write(*record) : record.error(), cases[i].outcome) << path;
  }
}

}  // namespace
}  // namespace norvelta::server
