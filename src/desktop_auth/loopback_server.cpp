#include "desktop_auth/loopback_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/error.h"
#include "base/log.h"

namespace norvelta::desktop_auth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr const char* kBindFailed = "Failed to bind the desktop authentication service: ";
constexpr const char* kConfigureFailed = "Failed to configure the desktop authentication service: ";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr const char* kStartFailed = "Failed to start the desktop authentication service: ";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Operating-system failures read as the rest of the program writes them
// ("Address already in use (os error 98)").
std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return base::os_error_text(ec.value());
  return ec.message();
}

// Errors after which accepting can go on (a full descriptor table clears
// when connections end; an aborted handshake is the peer's business).
bool transient_accept_error(const error_code& ec) {
  const int v = ec.value();
  return ec == asio::error::connection_aborted || v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM ||
         v == EPROTO || v == EPERM || v == EINTR;
}

}  // namespace

const std::string* HttpRequest::first(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

struct Connection {
  asio::io_context ioc;
  beast::tcp_stream stream;
  // The socket moves to this connection's own io_context.
  Connection(tcp::socket&& socket, tcp protocol) : stream(tcp::socket(ioc)) {
    stream.socket().assign(protocol, socket.release());
  }

  // What the connection is doing, for the choice of the one to close when
  // all places are taken. Guarded by the server's mutex.
  enum class Phase {
    first_head,  // waiting for its first request head
    idle,        // kept alive, waiting for the head of its next request
    busy,        // a request is being read or handled
    writing,     // an answer is being written
  };
  Phase phase = Phase::first_head;
  // When the current answer began to be written (phase writing).
  std::chrono::steady_clock::time_point writing_since;
  // When it was accepted or last began a request, in the server's order of
  // such events: the least recently used goes first.
  std::uint64_t last_used = 0;
  bool evicted = false;  // closed to make room; serves no further request
};

struct LoopbackServer::Impl : std::enable_shared_from_this<LoopbackServer::Impl> {
  ServerConfig config;
  asio::io_context accept_ioc;
  tcp::acceptor v4{accept_ioc};
  tcp::acceptor v6{accept_ioc};
  bool has_v6 = false;
  std::uint16_t port = 0;
  RequestHandler handler;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable idle;
  std::list<std::shared_ptr<Connection>> connections;
  std::uint64_t uses = 0;

  void accept_on(tcp::acceptor& acceptor);
  void serve(const std::shared_ptr<Connection>& connection);
  // Moves a connection to `phase`; false when it was closed to make room.
  bool enter(Connection& c, Connection::Phase phase);
  // The limit of a request head's arrival and of an answer's write.
  std::chrono::milliseconds head_timeout() const { return std::min(config.head_timeout, config.idle_timeout); }
  // Makes room for one more connection; false when every place is busy.
  bool make_room();
  void stop();
};

namespace {

// Runs one asynchronous operation of a connection to its end on the
// connection's own thread (the stream's time-out needs the async form).
template <class Start>
error_code run_op(Connection& c, Start start) {
  error_code result = asio::error::operation_aborted;
  start([&result](error_code ec, std::size_t) { result = ec; });
  c.ioc.restart();
  c.ioc.run();
  return result;
}

class ConnectionBodyReader final : public BodyReader {
 public:
  ConnectionBodyReader(Connection& c, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
                       const ServerConfig& config, bool expect_continue)
      : c_(c), buffer_(buffer), parser_(parser), config_(config), expect_continue_(expect_continue) {}

  std::optional<std::string> read() override {
    if (used_) return std::nullopt;
    used_ = true;
    if (parser_.is_done()) {
      complete_ = true;
      return std::move(parser_.get().body());
    }
    // A declared length over the limit is refused before anything is read;
    // a chunked body is cut off when its running total passes the limit.
    if (auto length = parser_.content_length(); length && *length > config_.body_limit) return std::nullopt;
    parser_.body_limit(config_.body_limit);
    if (expect_continue_) {
      c_.stream.expires_after(std::min(config_.head_timeout, config_.idle_timeout));
      auto ec = run_op(c_, [&](auto done) { asio::async_write(c_.stream, asio::buffer(kContinue), done); });
      if (ec) return std::nullopt;
    }
    c_.stream.expires_after(config_.idle_timeout);
    auto ec = run_op(c_, [&](auto done) { http::async_read(c_.stream, buffer_, parser_, done); });
    if (ec) return std::nullopt;
    complete_ = true;
    return std::move(parser_.get().body());
  }

  // Whether the connection can carry another request: the body was read
  // in full, or there was none.
  bool body_consumed() const { return complete_ || parser_.is_done(); }

 private:
  Connection& c_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::string_body>& parser_;
  const ServerConfig& config_;
  bool expect_continue_;
  bool used_ = false;
  bool complete_ = false;
};

// Closes a connection's socket from another thread: the close runs inside
// the connection's own io_context, which only its serving thread runs. The
// handler must not own the connection: a connection whose thread has
// already left that loop would keep the handler queued in its own
// io_context, and the two would keep each other alive for ever.
void post_close(Connection& connection) {
  asio::post(connection.ioc, [c = &connection] {
    error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c->stream.socket().close(ignored);
  });
}

bool status_without_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// Writes one answer. A peer that does not read its answers gets no longer
// than `timeout`: a client that pipelines requests and never reads would
// otherwise keep its place blocked in this write.
error_code write_response(Connection& c, std::chrono::milliseconds timeout, const HttpResponse& answer, bool head,
                          bool keep_alive) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(answer.status);
  if (res.result() == http::status::unknown || http::obsolete_reason(res.result()) == "<unknown-status>") {
    res.reason("Unknown");
  }
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
  if (!status_without_body(answer.status)) {
    res.content_length(answer.body.size());
    // A HEAD answer declares the length of the body it leaves out.
    if (!head) res.body() = answer.body;
  }
  res.keep_alive(keep_alive);
  c.stream.expires_after(timeout);
  return run_op(c, [&](auto done) { http::async_write(c.stream, res, done); });
}

}  // namespace

bool LoopbackServer::Impl::enter(Connection& c, Connection::Phase phase) {
  std::lock_guard lock(mutex);
  if (c.evicted) return false;
  c.phase = phase;
  if (phase == Connection::Phase::busy) c.last_used = ++uses;
  if (phase == Connection::Phase::writing) c.writing_since = std::chrono::steady_clock::now();
  return true;
}

bool LoopbackServer::Impl::make_room() {
  std::size_t open = 0;
  Connection* victim = nullptr;
  // An answer whose write has taken longer than a head may take goes to a
  // peer that does not read: its place is as free as an idle one's.
  const auto overdue = std::chrono::steady_clock::now() - head_timeout();
  auto rank = [](const Connection& c) {
    switch (c.phase) {
      case Connection::Phase::idle: return 0;
      case Connection::Phase::first_head: return 1;
      default: return 2;
    }
  };
  for (const auto& connection : connections) {
    if (connection->evicted) continue;
    ++open;
    if (connection->phase == Connection::Phase::busy) continue;
    if (connection->phase == Connection::Phase::writing && connection->writing_since > overdue) continue;
    // Idle kept-alive connections go first, then those still waiting for
    // their first request, then those stuck in a write; the least recently
    // used of each kind first.
    if (!victim || rank(*connection) < rank(*victim) ||
        (rank(*connection) == rank(*victim) && connection->last_used < victim->last_used)) {
      victim = connection.get();
    }
  }
  if (open < config.max_connections) return true;
  if (!victim) return false;
  victim->evicted = true;
  post_close(*victim);
  return true;
}

void LoopbackServer::Impl::serve(const std::shared_ptr<Connection>& connection) {
  Connection& c = *connection;
  beast::flat_buffer buffer;
  // A request head must arrive in full within the head time-out, however
  // slowly its bytes trickle in, and a kept-alive connection waits no longer
  // than that for its next request: idle holders cannot keep the places.
  // Answers are written within the same time, and a connection carries a
  // bounded number of requests, so a client that pipelines requests without
  // reading the answers cannot keep a place either.
  const auto head_timeout = this->head_timeout();
  std::size_t served = 0;
  while (!stopping.load()) {
    if (!enter(c, served > 0 ? Connection::Phase::idle : Connection::Phase::first_head)) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(config.header_limit));
    // The body limit is applied when a route reads the body, so that a
    // refused request is answered without reading it.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    c.stream.expires_after(head_timeout);
    error_code ec = run_op(c, [&](auto done) { http::async_read_header(c.stream, buffer, parser, done); });
    if (!ec && !enter(c, Connection::Phase::busy)) break;
    if (ec) {
      if (ec == http::error::header_limit) {
        write_response(c, head_timeout, HttpResponse{431, {}, {}}, false, false);
      } else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                 ec != asio::error::operation_aborted && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && !stopping.load()) {
        write_response(c, head_timeout, HttpResponse{400, {}, {}}, false, false);
      }
      break;
    }
    const auto& message = parser.get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.keep_alive = parser.keep_alive();
    const std::string* expect = request.first("expect");
    ConnectionBodyReader reader(c, buffer, parser, config, expect && iequals(*expect, "100-continue"));

    HttpResponse answer;
    try {
      answer = handler(request, reader);
    } catch (...) {
      answer = HttpResponse{500, {}, {}};
    }
    // A body left unread cannot be skipped safely: the connection ends
    // after this answer.
    // The connection also ends after its last allowed request.
    ++served;
    bool keep_alive =
        request.keep_alive && reader.body_consumed() && !stopping.load() && served < config.max_requests_per_connection;
    if (!enter(c, Connection::Phase::writing)) break;
    ec = write_response(c, head_timeout, answer, message.method() == http::verb::head, keep_alive);
    if (ec || !keep_alive) break;
  }
  error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  c.stream.socket().close(ignored);
}

void LoopbackServer::Impl::accept_on(tcp::acceptor& acceptor) {
  acceptor.async_accept([self = shared_from_this(), &acceptor](error_code ec, tcp::socket socket) {
    if (self->stopping.load()) return;
    if (ec) {
      if (!transient_accept_error(ec)) {
        base::log_error("Desktop authentication service stopped: " + error_text(ec));
        return;
      }
      self->accept_on(acceptor);
      return;
    }
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(self->mutex);
      error_code local_ec;
      tcp::endpoint local = socket.local_endpoint(local_ec);
      if (!local_ec && self->make_room()) {
        connection = std::make_shared<Connection>(std::move(socket), local.protocol());
        connection->last_used = ++self->uses;
        self->connections.push_back(connection);
      }
    }
    if (connection) {
      try {
        std::thread([self, connection] {
          self->serve(connection);
          std::lock_guard lock(self->mutex);
          self->connections.remove(connection);
          self->idle.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        std::lock_guard lock(self->mutex);
        self->connections.remove(connection);
      }
    }
    // A connection over the limit (every place busy with a request) is
    // closed as `socket` goes out of scope.
    self->accept_on(acceptor);
  });
}

void LoopbackServer::Impl::stop() {
  if (stopping.exchange(true)) {
    if (accept_thread.joinable() && accept_thread.get_id() != std::this_thread::get_id()) accept_thread.join();
    return;
  }
  asio::post(accept_ioc, [this] {
    error_code ignored;
    v4.close(ignored);
    v6.close(ignored);
  });
  if (accept_thread.joinable()) {
    accept_thread.join();
  } else {
    error_code ignored;
    v4.close(ignored);
    v6.close(ignored);
  }
  std::unique_lock lock(mutex);
  for (const auto& connection : connections) post_close(*connection);
  idle.wait(lock, [this] { return connections.empty(); });
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::bind(const ServerConfig& config) {
  auto impl = std::make_shared<Impl>();
  impl->config = config;
  auto open = [&](tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool v6_only) -> error_code {
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return ec;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return ec;
    if (v6_only) {
      acceptor.set_option(asio::ip::v6_only(true), ec);
      if (ec) return ec;
    }
    acceptor.bind(endpoint, ec);
    if (ec) return ec;
    acceptor.listen(128, ec);
    return ec;
  };
  if (auto ec = open(impl->v4, tcp::endpoint(asio::ip::address_v4::loopback(), config.port), false)) {
    return fail(kBindFailed + error_text(ec));
  }
  impl->port = impl->v4.local_endpoint().port();
  if (config.guard_ipv6) {
    error_code ec = open(impl->v6, tcp::endpoint(asio::ip::address_v6::loopback(), impl->port), true);
    if (!ec) {
      impl->has_v6 = true;
    } else if (ec.value() != EADDRNOTAVAIL && ec.value() != EAFNOSUPPORT) {
      // Someone else answering [::1] on our port could take the browser's
      // sign-in; a machine without IPv6 loopback simply has nothing to guard.
      return fail(kBindFailed + error_text(ec));
    } else {
      error_code ignored;
      impl->v6.close(ignored);
    }
  }
  error_code ec;
  impl->v4.non_blocking(true, ec);
  if (!ec && impl->has_v6) impl->v6.non_blocking(true, ec);
  if (ec) return fail(kConfigureFailed + error_text(ec));
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

Status LoopbackServer::start(RequestHandler handler) {
  impl_->handler = std::move(handler);
  impl_->accept_on(impl_->v4);
  if (impl_->has_v6) impl_->accept_on(impl_->v6);
  try {
    impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_ioc.run(); });
  } catch (const std::system_error& error) {
    return fail(kStartFailed + std::string(error.what()));
  }
  return {};
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() { impl_->stop(); }
bool LoopbackServer::stopping() const { return impl_->stopping.load(); }
std::uint16_t LoopbackServer::port() const { return impl_->port; }
bool LoopbackServer::guards_ipv6() const { return impl_->has_v6; }

}  // namespace norvelta::desktop_auth
