// The cloud commands as the page reaches them: through the router and the
// command table, against a loopback service over real sockets.
#include "app/cloud_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "app/command_table.h"
#include "base/runtime.h"
#include "server/server_state.h"
#include "support/http_server.h"
#include "support/server_state.h"

namespace norvelta::app {
namespace {

using test_support::http_reply;
using test_support::LoopbackHttpServer;
using test_support::RecordedRequest;

// Sends commands by name with JSON text as arguments and checks the record or error text that
// comes back. The constructor gives the server a handler that picks its reply by path and bearer
// token, registers a state holding the server's origin, and builds the router over that registry.
// call() turns the router's callback into a return value, and the server's request log then shows
// what was really sent.
class CloudCommandsTest : public ::testing::Test {
 protected:
  CloudCommandsTest()
      : server([](const RecordedRequest& r) {
          if (r.target == "/api/v1/health") return http_reply(200, R"({"status":"ok","service":"cloud","x":1})");
          if (r.header("authorization") == "Bearer good") {
            return http_reply(200, R"({"userId":"u1","email":"a@b.c","displayName":"Ann","plan":"pro"})");
          }
          return http_reply(401, R"({"message":"session expired"})");
        }) {
    auto states = std::make_shared<StateRegistry>();
    EXPECT_TRUE(states->manage(test_support::make_server_state(server.origin())));
    AppServices app;
    app.runtime = &runtime;
    router = std::make_unique<Router>(std::move(app), states, command_table());
  }

  CommandAnswer call(std::string_view name, std::string_view args) {
    // A promise can't be copied, so the callback shares it, which also keeps it alive until the
    // answer is set. get() blocks without a timeout: a command that never answers hangs the test.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    router->dispatch(name, args, [promise](CommandAnswer answer) { promise->set_value(std::move(answer)); });
    return future.get();
  }

  // Destruction runs in reverse, so the router goes while the runtime it was given by address
  // still exists.
  LoopbackHttpServer server;
  base::Runtime runtime{2, 2};
  std::unique_ptr<Router> router;
};

TEST_F(CloudCommandsTest, AnswerTheRecordsOrTheServiceError) {
  // The service also sent "x"; the answer carries just the record's own members.
  EXPECT_EQ(call("server_status", "{}").value(), R"({"status":"ok","service":"cloud"})");
  EXPECT_EQ(call("current_user", R"({"authToken":"good"})").value(),
            R"({"userId":"u1","email":"a@b.c","displayName":"Ann"})");
  EXPECT_EQ(call("current_user", R"({"authToken":"old"})").error(), "norvelta_http_error:401:session expired");
  // A missing or ill-typed token is refused before any request is made.
  EXPECT_EQ(call("current_user", "{}").error(),
            "invalid args `authToken` for command `current_user`: missing required key");
  EXPECT_EQ(call("current_user", R"({"authToken":null})").error(),
            "invalid args `authToken` for command `current_user`: expected a string");
  auto requests = server.requests();
  // Five calls left three requests: health at index 0, then the good and the old token.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_EQ(requests[2].header("authorization"), "Bearer old");
}

}  // namespace
}  // namespace norvelta::app
