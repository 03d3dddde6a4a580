#pragma once
// The HTTP client of the sign-in relay, over a client of its own from the
// program's HTTP layer (base::http): connections, DNS answers and TLS
// sessions are shared between the relay's calls. It follows at most 10
// redirects in a row, each only within the origin of the request's URL,
// takes proxies from the environment, sends exactly the headers it is given
// (no User-Agent, Accept, Content-Type or Expect of its own), asks for no
// compression and hands the body back as received.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "desktop_auth/loopback_server.h"

namespace norvelta::base::http {
class Client;
}

namespace norvelta::desktop_auth {

struct RelayClientOptions {
  // The whole exchange, body included, ends after this long.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // Answers whose body grows past this are cut off as unreadable.
  std::size_t answer_limit = 32 * 1024 * 1024;
  // PEM certificates trusted in addition to the system's (a development
  // build's stand-in CA); empty for none.
  std::string extra_ca_pem;
};

struct RelayRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;  // nothing: sent without a body
};

struct RelayResult {
  // The final answer's head arrived (status and headers are valid).
  bool head = false;
  unsigned status = 0;
  HeaderList headers;
  // The whole body arrived within the limits.
  bool complete = false;
  std::string body;
  // The URL the final answer came from, after any redirects.
  std::string final_url;
  // The provider answered with a redirect out of the request's origin,
  // which was not followed (nothing went there); `head` stays false.
  bool refused_redirect = false;
};

// A redirect the client is about to follow (always within the request's
// origin): where its answer came from and that answer's headers, and the
// next request's URL and headers, which the hook may change.
struct RelayRedirect {
  std::string_view from;
  const HeaderList& answer;
  std::string_view to;
  HeaderList& headers;
};
using RelayRedirectHook = std::function<void(RelayRedirect& redirect)>;

class RelayClient {
 public:
  // Error: the cause, when the HTTP client cannot be set up.
  [[nodiscard]] static Result<std::unique_ptr<RelayClient>> create(RelayClientOptions options);
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Sends one request. `cancel`, when set during the exchange, ends it. A
  // request whose method, URL or a header holds what cannot be sent (a
  // control character in a value, a name that is not a token) fails
  // without any connection. GET and HEAD go without a body; any other
  // method sends one, empty when the request has none. `on_redirect`, when
  // given, is called before each redirect is followed.
  RelayResult send(const RelayRequest& request, const std::atomic<bool>* cancel = nullptr,
                   const RelayRedirectHook& on_redirect = {});

 private:
  RelayClient(RelayClientOptions options, std::shared_ptr<base::http::Client> client);
  RelayClientOptions options_;
  std::shared_ptr<base::http::Client> client_;
};

}  // namespace norvelta::desktop_auth
