#pragma once
// The small HTTP/1.1 server of the loopback sign-in service. It listens on
// 127.0.0.1 and, so that no other program can answer a browser that reaches
// "localhost" over IPv6, also holds [::1] on the same port. Each connection
// gets a thread of its own, at most `max_connections` at once. A request
// head must arrive in full within `head_timeout`, a kept-alive connection
// waits no longer for its next one, and an answer is written within that
// time as well; reads of a body wait at most `idle_timeout`. A connection
// carries at most `max_requests_per_connection` requests. When every place
// is taken, a new connection takes the place of the least recently used
// idle kept-alive one, else of the oldest one still waiting for its first
// request, else of one whose answer has been stuck in its write for longer
// than `head_timeout`, so neither idle holders nor clients that never read
// can lock the sign-in out; only when every place is busy with a request is
// the new one closed at once.
// Requests reach one handler with their target exactly as received; the
// handler reads the body only when it wants it, so a route can answer (and
// refuse) a request before a single byte of its body is read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace norvelta::desktop_auth {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // as received
  std::string target;  // the raw request target
  HeaderList headers;  // in received order, names as received
  bool keep_alive = true;

  // The value of the first header called `name` (ASCII case-insensitive).
  const std::string* first(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  HeaderList headers;  // written in this order
  std::string body;
};

// Reads the body of the current request, once. Nothing when it is longer
// than the server's body limit or cannot be read.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual std::optional<std::string> read() = 0;
};

using RequestHandler = std::function<HttpResponse(const HttpRequest&, BodyReader&)>;

struct ServerConfig {
  std::uint16_t port = 19886;  // 0: any free port (tests)
  bool guard_ipv6 = true;
  std::size_t max_connections = 64;
  std::chrono::milliseconds head_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  std::size_t max_requests_per_connection = 100;
  std::size_t header_limit = 64 * 1024;
  std::size_t body_limit = 2 * 1024 * 1024;
};

class LoopbackServer {
 public:
  // Binds the listeners (address reuse on, backlog 128) and makes them
  // non-blocking; serves nothing until start(). Errors name the step:
  // "Failed to bind the desktop authentication service: " + cause,
  // "Failed to configure the desktop authentication service: " + cause.
  [[nodiscard]] static Result<std::unique_ptr<LoopbackServer>> bind(const ServerConfig& config);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Starts the accepting thread. Error: "Failed to start the desktop
  // authentication service: " + cause.
  [[nodiscard]] Status start(RequestHandler handler);

  // Closes the listeners and every connection and joins all threads.
  // Idempotent. A handler still running finishes first; `stopping()` tells
  // long handlers to give up.
  void stop();
  bool stopping() const;

  std::uint16_t port() const;
  // Whether [::1] is held as well.
  bool guards_ipv6() const;

  struct Impl;

 private:
  explicit LoopbackServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace norvelta::desktop_auth
