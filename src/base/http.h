#pragma once
// The HTTP client of the program's outgoing calls, on libcurl. Its users
// each create a Client of their own: the cloud client (API calls and
// package delivery), the sign-in relay and the updater.
//
// One Client holds one connection cache: connections, DNS answers and
// TLS sessions are shared by every request made through it, from any
// thread, so back-to-back calls reuse an open connection. Requests speak
// HTTP/1.1 and follow at most ten redirects in a row, each only within the
// origin of the request's URL (or none, per request). Proxies come from the
// environment as worked out by
// ProxySettings and are set on every transfer, so libcurl's own reading of
// the environment never decides.
//
// send() returns once the head of the final response has arrived; interim
// (1xx) heads and the answers of followed redirects are dropped. The body is
// then pulled chunk by chunk with Response::next_chunk(), so a caller
// can stop reading at any limit of its own. Dropping a response before its
// end closes its connection. Bodies come as the server sent them: the
// client never asks for a compressed body itself and decompresses none.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/result.h"

namespace norvelta::base::http {

// How a transport failure came about. Callers turn it into their own texts.
enum class TransportErrorKind {
  // A time limit ran out: connecting, the whole request, or a stall.
  timed_out,
  // No connection could be made: name resolution, a refused or unreachable
  // host, the proxy, or the TLS handshake.
  connect_failed,
  // Anything else: a request that could not be prepared (bad URL, bad
  // header), a connection lost after sending, too many redirects, a broken
  // body.
  other,
  // A redirect pointed out of the request's origin and was not followed:
  // nothing was sent to its target.
  redirect_refused,
};

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::other;
  // Whether the head of the final response had arrived before the failure.
  bool head_received = false;
  // libcurl's description, for logs and tests; never shown to the user.
  std::string detail;
};

template <class T>
using TransportResult = std::expected<T, TransportError>;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// The proxies of a client: one per scheme (empty: none), and the hosts
// that bypass them in libcurl's NO_PROXY syntax.
struct ProxySettings {
  std::string http{};
  std::string https{};
  std::string no_proxy{};

  // From ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each read in upper
  // case first and in lower case when the upper-case one is unset or empty.
  // ALL_PROXY serves a scheme that has no variable of its own. None at all
  // when REQUEST_METHOD is set: a CGI-style parent can set HTTP_PROXY
  // through a request header, so it is never trusted there.
  static ProxySettings from_environment(const Environment& env);

  // The proxy for a URL of `scheme` ("http" or "https"); empty for none.
  const std::string& for_scheme(std::string_view scheme) const;
};

struct ClientOptions {
  std::string user_agent{};
  // Defaults of every request; zero means no limit.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  ProxySettings proxies{};
  // PEM text of the certificate authorities to trust instead of the
  // system's store; empty keeps the system's store.
  std::string tls_roots_pem{};
};

// A floor on a transfer's average speed: fewer than `bytes_per_second` bytes
// a second over `period` fails the request as timed out (libcurl's
// low-speed limit). Zero in either turns it off.
struct LowSpeedLimit {
  std::uint64_t bytes_per_second = 0;
  std::chrono::seconds period{0};
};

class Response;

struct Request {
  // GET, HEAD, POST, PUT, PATCH, DELETE or another token.
  std::string method = "GET";
  std::string url{};
  // Sent in this order after the Host and User-Agent lines. Names and
  // values are checked before anything is sent: a value holding CR, LF, NUL
  // or another control character (tab excepted) fails the request without
  // any connection.
  std::vector<Header> headers{};
  std::optional<std::string> body{};
  // Per-request limits; nullopt takes the client's default, zero means none.
  // The total limit covers every hop of followed redirects together.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  std::optional<std::chrono::milliseconds> total_timeout{};
  // Fails the request as timed out when no byte has moved for this long
  // (zero: never). Meant for long downloads, in place of a total limit.
  std::chrono::milliseconds stall_timeout{0};
  // With a stall limit: a server that sends a byte now and then, just often
  // enough to count as moving, still fails once it stays this slow.
  LowSpeedLimit low_speed{};
  // Redirects (a 3xx answer with a Location) are followed by this client
  // itself, hop by hop, and only while each target stays on the origin of
  // `url`: the same scheme, host and port, and no user information. A
  // redirect anywhere else is not followed: the request fails with
  // redirect_refused before that host is contacted, so no credential,
  // cookie or body meant for the origin reaches another host, and no other
  // host's answer passes for the origin's. The method and body change as a
  // browser changes them: a 303 turns anything but GET and HEAD into a
  // bodiless GET, and so do a 301 and a 302 for POST; every other redirect
  // repeats the request as it was. False: the 3xx answer is the response.
  bool follow_redirects = true;
  // Called before each redirect is followed, with the redirect's answer
  // (its head; effective_url() is where it came from) and the request that
  // goes out next, whose URL, method and body are already the next hop's:
  // the place to give that request the cookies of its own URL.
  std::function<void(const Response& redirect, Request& next)> on_redirect{};
  // Without an Accept header of the caller's, libcurl sends "Accept: */*".
  // Off, only the caller's headers go out (a relay forwarding a page's
  // request as it was made).
  bool default_accept = true;
  // When this becomes true (set from any thread) the request ends as a
  // transport failure, whether it waits for the head or the body.
  const std::atomic<bool>* cancel = nullptr;
};

class Transfer;

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  // The final response's header lines in order, names in ASCII lower case,
  // values without surrounding blanks.
  const std::vector<Header>& headers() const;
  // The first value of header `name` (any case), if present.
  std::optional<std::string_view> header(std::string_view name) const;
  // The length that frames the final response's body: its Content-Length,
  // when every Content-Length it carries reads as the same number and it
  // has no Transfer-Encoding (a transfer coding overrides any declared
  // length, and the body then runs as long as the coding says). Nothing
  // when the length is unknown until the body ends.
  std::optional<std::uint64_t> content_length() const;
  // The URL of the final response (after redirects).
  std::string effective_url() const;

  // The next piece of the body; an empty view once the body has ended. The
  // view stays valid until the next call. A failure while reading has
  // head_received set.
  TransportResult<std::string_view> next_chunk();

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

class Client {
 public:
  // Fails with libcurl's text when it cannot be set up.
  [[nodiscard]] static Result<std::shared_ptr<Client>> create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and waits for the head of the final response. Safe to
  // call from several threads at once.
  TransportResult<Response> send(const Request& request) const;

  const ClientOptions& options() const;

  struct Shared;

 private:
  explicit Client(std::shared_ptr<Shared> shared);
  // One exchange, without following any redirect, within `total` (zero:
  // no limit).
  TransportResult<Response> send_once(const Request& request, std::chrono::milliseconds total) const;
  std::shared_ptr<Shared> shared_;
};

// Whether `value` may be sent as a header value: no byte below 0x20 other
// than tab, and no DEL.
bool valid_header_value(std::string_view value);
// Whether `name` is an HTTP token (header names, methods).
bool valid_token(std::string_view name);

}  // namespace norvelta::base::http
