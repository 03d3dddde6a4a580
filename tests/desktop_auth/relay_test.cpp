// The relay to the sign-in provider, over real sockets end to end: the page
// side is raw HTTP to the loopback service, the provider side a recording
// HTTP server (or a raw socket where the test needs a broken answer).
#include "desktop_auth/relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop_auth/desktop_auth_state.h"
#include "desktop_auth/http_fixture.h"
#include "support/http_server.h"

namespace norvelta::desktop_auth {
namespace {

using test_support::RawAnswer;
using test_support::request_text;
using Headers = std::vector<std::pair<std::string, std::string>>;

// An in-memory credential item counting its writes.
struct Keychain {
  // Taken by KeychainItem::write() and by the fixture's saves(), as writes come from the running
  // service while the test counts them.
  std::mutex mutex;
  std::vector<std::string> writes;
  // When set, write() fails with "refused" before recording anything, so the number of writes
  // stays as it was.
  bool refuse = false;
};

// Several items can share one Keychain: each runtime a test starts opens its own item, and the
// writes add up in the same list.
class KeychainItem final : public platform::CredentialItem {
 public:
  explicit KeychainItem(std::shared_ptr<Keychain> k) : k_(std::move(k)) {}
  // Reports success with nothing stored, whatever was written before. Each runtime therefore
  // begins with no saved session, and tests that start many runtimes can count cookies from zero.
  Result<std::optional<std::string>> read() override { return std::optional<std::string>(); }
  Status write(std::string_view text) override {
    std::lock_guard lock(k_->mutex);
    if (k_->refuse) return fail("refused");
    k_->writes.emplace_back(text);
    return {};
  }
  std::string_view backend() const override { return "memory"; }

 private:
  std::shared_ptr<Keychain> k_;
};

// The events the runtime sent to the interface.
struct Events {
  // Guards sent, which the emit callback fills; a test takes it before comparing the list.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> sent;
};

// The provider: records each request and answers with `answer`.
struct Provider {
  // Guards both lists and is also held while `answer` runs. The mutex is not recursive, so an
  // answer function must not call count().
  std::mutex mutex;
  std::vector<HttpRequest> requests;
  // Filled in the same locked step as requests, so bodies[i] belongs to requests[i].
  std::vector<std::string> bodies;
  // A test that needs another reply replaces this before it sends its first request. The default
  // is an empty JSON object with status 200.
  std::function<HttpResponse(const HttpRequest&)> answer = [](const HttpRequest&) {
    return HttpResponse{200, {{"content-type", "application/json"}}, "{}"};
  };
  // Declared last and so destroyed first, while the mutex, the lists and the answer function that
  // its handler uses still exist.
  std::unique_ptr<LoopbackServer> server;

  Provider() {
    ServerConfig config;
    // Port 0 lets the system pick a free port; origin() reads back the one chosen.
    config.port = 0;
    config.guard_ipv6 = false;
    // 64 MiB, far above the 2 MiB the relay accepts, so a refusal for size in these tests comes
    // from the relay and not from this server.
    config.body_limit = 64 * 1024 * 1024;
    server = std::move(*LoopbackServer::bind(config));
    EXPECT_TRUE(server->start([this](const HttpRequest& request, BodyReader& body) {
      auto bytes = body.read();
      std::lock_guard lock(mutex);
      requests.push_back(request);
      // A body that could not be read leaves this marker, which a test can tell from an empty
      // body.
      bodies.push_back(bytes.value_or("<unreadable>"));
      return answer(request);
    }));
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
};

// A provider that answers one connection with fixed bytes and closes.
class RawProvider {
 public:
  // `hold`: the connection stays open after the reply until the end.
  explicit RawProvider(std::string reply, bool hold = false) {
    // The socket is bound and listening before the thread starts, so a connection made right after
    // construction waits in the queue even if accept() has not been reached yet.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    // The address was bound with port 0, so the real port has to be asked for before origin() can
    // name it.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, hold, reply = std::move(reply)] {
      // One connection is served. A negative result is also how the thread ends when the
      // destructor shuts the listening socket down before anyone has connected.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buffer[65536];
      std::string head;
      // The reply is written after the request's head has arrived, or after the peer has stopped
      // sending, so that the client has asked before it is answered.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      test_support::write_all(c, reply);
      if (hold) {
        std::unique_lock lock(mutex_);
        // The condition is checked before waiting, so a destructor that has already set ending_
        // and notified is not missed.
        done_.wait(lock, [this] { return ending_; });
      }
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    });
  }
  // The flag is set under the mutex and then notified, which frees a held connection; the shutdown
  // wakes a thread still blocked in accept(). Both have to happen before join(), which would
  // otherwise wait for ever, and the join has to come before the members the thread uses are
  // destroyed.
  ~RawProvider() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    done_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool ending_ = false;
};

// A provider over TLS with a certificate for 127.0.0.1 made for this run
// (the relay is told to trust it): serves one connection at a time, one
// request per connection, and records each request's method and target.
class TlsProvider {
 public:
  using Answer = std::function<std::string(const std::string& method, const std::string& target)>;

  // Works in a fixed order: key, certificate, its PEM text, the TLS context built from both, the
  // listening socket, and last the thread, which needs all of them. The PEM text is what a test
  // hands to the relay as an extra trusted certificate.
  explicit TlsProvider(Answer answer) : answer_(std::move(answer)) {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert_ = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that may carry the
    // extensions added below.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Valid from a minute ago until an hour from now, so the certificate is already in force at
    // the first handshake and outlasts the run.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name and the certificate is signed with its own key, so this
    // one certificate is both what the server presents and the root the client is given.
    X509_set_issuer_name(cert_, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The extension code takes issuer and subject from this context; both are the same certificate
    // here.
    X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
    // Clients connect by address, so the alternative name has to be an IP entry that matches the
    // host in origin(). CA:TRUE marks the certificate as an authority, since it also serves as the
    // trusted root.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "CA:TRUE"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert_, extension, -1);
      // X509_add_ext() stores a copy, so the original is freed here in each round.
      X509_EXTENSION_free(extension);
    }
    // Signed after every field and extension is in place, as a later change would make the
    // signature invalid.
    X509_sign(cert_, key_, EVP_sha256());
    BIO* pem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(pem, cert_);
    char* data = nullptr;
    long size = BIO_get_mem_data(pem, &data);
    // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
    pem_.assign(data, static_cast<std::size_t>(size));
    BIO_free(pem);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes accept() fail, which ends serve(). The context, certificate and key are
  // freed after the join, because a connection still being served uses the context.
  ~TlsProvider() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  const std::string& certificate_pem() const { return pem_; }
  // Returns a copy made under the lock, since the serving thread may append at the same time.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Runs on thread_ until accept() fails. A connection is finished completely before the next is
  // accepted, so requests_ holds the requests in the order they were served.
  void serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A client that does not accept the certificate ends here: nothing is recorded, the
      // connection is closed and the loop goes on to the next one.
      if (SSL_accept(ssl) == 1) {
        std::string in;
        char buffer[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) break;
          in.append(buffer, static_cast<std::size_t>(n));
        }
        // The body is read too: a connection closed with unread bytes is
        // reset, and the answer lost.
        std::size_t end = in.find("\r\n\r\n");
        std::string head = in.substr(0, end);
        std::size_t length = 0;
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The search includes the preceding line break, so the name matches only at the start of a
        // line. That text is 17 characters long, so at + 17 is just behind the colon, and
        // strtoul() skips the space before the number.
        if (std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
          length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        }
        // The request is complete at end + 4 + length bytes, the 4 being the blank line's
        // "\r\n\r\n". For "identifier=a&password=b" the length is 23. Body bytes that came along
        // with the head are already counted in in.size(); without a content-length the loop stops
        // at once.
        while (end != std::string::npos && in.size() < end + 4 + length) {
          int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) break;
          in.append(buffer, static_cast<std::size_t>(n));
        }
        std::string line = in.substr(0, in.find("\r\n"));
        std::string method = line.substr(0, line.find(' '));
        // The target lies between the first and the last space. For "POST /v1/land HTTP/1.1" the
        // method has 4 characters and the last space is at 13, so 13 - 4 - 1 = 8 characters from
        // offset 5 give "/v1/land".
        std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(method + " " + target);
        }
        // Called after mutex_ is released, so the answer function may take its own lock or be slow
        // without blocking requests().
        std::string reply = answer_(method, target);
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  Answer answer_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  std::string pem_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The credential store and the events belong to the fixture and live through the whole test, while
// each start() puts a new runtime, with its own port and secret, into runtime_. The helpers below
// read runtime_ on every call and so speak to the runtime started last.
class Relay : public ::testing::Test {
 protected:
  // Must keep returning void, because the ASSERT macros leave the function with a plain return.
  void start(const std::string& provider_origin, RelayClientOptions options = {}, bool development_server = false) {
    RuntimeServices services;
    services.server.port = 0;
    services.server.guard_ipv6 = false;
    services.relay = options;
    services.development_server = development_server;
    // The callback holds its own reference to the events, so a runtime that outlives the fixture's
    // members can still report.
    services.emit = [events = events_](std::string_view event, std::string payload) {
      std::lock_guard lock(events->mutex);
      events->sent.emplace_back(std::string(event), std::move(payload));
    };
    // Each call makes a new item over the same Keychain, which is how saves() can count across
    // runtimes.
    services.open_credentials = [k = keychain_]() -> Result<std::unique_ptr<platform::CredentialItem>> {
      return std::unique_ptr<platform::CredentialItem>(std::make_unique<KeychainItem>(k));
    };
    auto url = base::parse_url(provider_origin);
    ASSERT_TRUE(url);
    auto runtime = DesktopAuthRuntime::create(std::move(services), *url);
    ASSERT_TRUE(runtime) << runtime.error();
    runtime_ = *runtime;
  }
  std::string host() { return "127.0.0.1:" + std::to_string(runtime_->port()); }
  // The relay's path (with the run's secret) followed by `rest`.
  std::string clerk(std::string_view rest = "") {
    // The proxy URL ends in "/clerk/" and the secret, so this yields that path. `rest` is appended
    // unchanged and brings its own "/" or "?".
    const std::string proxy = runtime_->proxy_url();
    return proxy.substr(proxy.find("/clerk/")) + std::string(rest);
  }
  // Opens a new connection for each request and names the runtime's own address as host, which the
  // relay insists on. Tests of a wrong or different host call exchange() directly.
  RawAnswer send(std::string_view method, std::string_view target, std::string_view extra = "",
                 std::string_view body = "") {
    return test_support::exchange(runtime_->port(), request_text(method, target, host(), extra, body));
  }
  std::size_t saves() {
    std::lock_guard lock(keychain_->mutex);
    return keychain_->writes.size();
  }

  std::shared_ptr<Keychain> keychain_ = std::make_shared<Keychain>();
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<DesktopAuthRuntime> runtime_;
};

// Lower-cases the names but keeps order and repeated fields, so a comparison also covers both. The
// loop variable is a copy, which leaves the recorded request unchanged.
Headers lowered(const HeaderList& headers) {
  Headers out;
  for (auto [name, value] : headers) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace_back(name, value);
  }
  return out;
}

// The first part sends headers the provider must not see: the page's cookie and referer, its
// accept-encoding, the hop-by-hop fields, and x-hop, which is dropped because the connection
// header names it. The second part covers how paths are resolved.
TEST_F(Relay, RequestHeadersAndTargets) {
  Provider provider;
  start(provider.origin());
  RawAnswer answer = send("GET", clerk("/v1/client?_clerk_js_version=6&x=%20"),
                          "origin: norvelta-web://localhost\r\ncookie: page=1\r\nreferer: norvelta-web://localhost/\r\n"
                          "accept-encoding: gzip\r\nx-custom: a\r\nX-Custom: b\r\nuser-agent: WebKit\r\n"
                          "keep-alive: 5\r\nte: trailers\r\nx-hop: 1\r\nconnection: x-hop\r\n");
  EXPECT_EQ(answer.status, 200);
  ASSERT_EQ(provider.count(), 1u);
  const HttpRequest& seen = provider.requests[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/v1/client?_clerk_js_version=6&x=%20");
  EXPECT_EQ(lowered(seen.headers), (Headers{{"host", "127.0.0.1:" + provider.origin().substr(17)},
                                            {"x-custom", "a"},
                                            {"x-custom", "b"},
                                            {"user-agent", "WebKit"},
                                            {"origin", provider.origin()}}));

  struct PathCase {
    std::string target;
    int status;
    std::string provider_target;  // or the relay's error body
  };
  // Dot segments are resolved first and the result is then checked. "/./a/../b" behind the secret
  // becomes "/b", while "/%2e%2e/a" counts as ".." and removes the secret, giving the URL error.
  // Two steps up leave "/clerk" altogether and give the path error. In the sixth row substr(7)
  // cuts "/clerk/" off, leaving the bare secret.
  const PathCase paths[] = {
      {clerk(), 200, "/"},
      {clerk("/"), 200, "/"},
      {clerk("?"), 200, "/?"},
      {clerk("/a/b?x=1"), 200, "/a/b?x=1"},
      {clerk("/./a/../b"), 200, "/b"},
      {"/clerk/x/../" + clerk().substr(7) + "/a", 200, "/a"},
      {clerk("/%2e%2e/a"), 400, "Invalid Clerk proxy URL."},
      {clerk("/../../start"), 400, "Invalid Clerk proxy path."},
      {"/clerk/%2E./x", 400, "Invalid Clerk proxy path."},
      {"http://127.0.0.1:19886" + clerk("/a"), 400, "Invalid Clerk proxy URL."},
      {"/clerkx", 404, ""},
  };
  for (const auto& c : paths) {
    // Compared after the request: a relayed path adds exactly one request at the provider, a
    // refused one none.
    std::size_t before = provider.count();
    RawAnswer r = send("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 200) {
      ASSERT_EQ(provider.count(), before + 1);
      EXPECT_EQ(provider.requests.back().target, c.provider_target);
    } else {
      EXPECT_EQ(r.body, c.provider_target) << c.target;
      EXPECT_EQ(provider.count(), before);
    }
  }
}

// Any local process can reach the loopback port; only the interface knows
// the run's secret. Without it nothing reaches the provider, whatever the
// method, the origin or the way the path is spelled.
TEST_F(Relay, OnlyRequestsWithTheRunsSecretAreRelayed) {
  Provider provider;
  provider.answer = [](const HttpRequest&) { return HttpResponse{200, {{"set-cookie", "__client=c; Path=/"}}, "{}"}; };
  start(provider.origin());
  const std::string proxy = runtime_->proxy_url();
  const std::string prefix = "http://127.0.0.1:" + std::to_string(runtime_->port()) + "/clerk/";
  ASSERT_TRUE(proxy.starts_with(prefix)) << proxy;
  const std::string secret = proxy.substr(prefix.size());
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
  // The session the provider set is in the store: what an intruder is after.
  ASSERT_EQ(send("GET", clerk("/v1/client")).status, 200);
  // The one legitimate request. The counts checked further down stay at 1, which shows that none
  // of the refused requests got through.
  ASSERT_EQ(provider.count(), 1u);

  std::string flipped = secret;
  // Changes one digit, and picks 'b' where the digit is already 'a', so the result differs from
  // the secret in every run.
  flipped[5] = flipped[5] == 'a' ? 'b' : 'a';
  std::string upper = secret;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  char escaped[4];
  // Writes the first digit as a percent escape, for example "%33" for '3'. It would decode to the
  // right secret, but the relay wants it spelled literally. The buffer holds three characters and
  // the terminator.
  std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(secret[0]));
  // The secret is missing, in the query, in the wrong segment, altered by one digit, in capitals,
  // one digit short, one too long, escaped, behind a doubled slash, or removed again by "/..". A
  // comparison that ignored case, accepted a prefix or decoded first would let one of these pass.
  const std::string targets[] = {
      "/clerk/v1/client",
      "/clerk",
      "/clerk/",
      "/clerk?" + secret,
      "/clerk/v1/client?" + secret,
      "/clerk/" + flipped + "/v1/client",
      "/clerk/" + upper + "/v1/client",
      "/clerk/" + secret.substr(0, 31) + "/v1/client",
      "/clerk/" + secret + "0/v1/client",
      std::string("/clerk/") + escaped + secret.substr(1) + "/v1/client",
      "/clerk//" + secret + "/v1/client",
      "/clerk/" + secret + "/../v1/client",
      "/clerk/v1/" + secret,
  };
  // Three methods, 13 targets and two origin settings make 78 requests. OPTIONS is among them
  // because the secret is checked before a preflight is answered, and the missing allow-origin
  // header keeps a web page from reading the refusal.
  for (std::string_view method : {"GET", "POST", "OPTIONS"}) {
    for (const auto& target : targets) {
      for (std::string_view extra : {"", "origin: norvelta-web://localhost\r\n"}) {
        RawAnswer answer = test_support::exchange(runtime_->port(),
                                                  request_text(method, target,
                                                               "localhost:" + std::to_string(runtime_->port()), extra));
        EXPECT_EQ(answer.status, 400) << method << " " << target;
        EXPECT_EQ(answer.body, "Invalid Clerk proxy URL.") << method << " " << target;
        EXPECT_EQ(answer.header("access-control-allow-origin"), std::nullopt) << target;
      }
    }
  }
  EXPECT_EQ(provider.count(), 1u);

  // Another run has another secret, which this one does not take.
  const std::string first_secret = secret;
  // Keeps the first runtime alive when start() replaces runtime_, so that both run side by side.
  auto other = runtime_;
  start(provider.origin());
  const std::string second = runtime_->proxy_url();
  EXPECT_NE(second.substr(second.find("/clerk/")), "/clerk/" + first_secret);
  // clerk() now carries the second runtime's secret, which is sent to the first runtime's port.
  EXPECT_EQ(test_support::exchange(other->port(), request_text("GET", clerk("/v1/client"),
                                                               "localhost:" + std::to_string(other->port())))
                .body,
            "Invalid Clerk proxy URL.");
  EXPECT_EQ(provider.count(), 1u);
}

TEST_F(Relay, CookiesAreKeptNativelyAndRewrittenForThePage) {
  Provider provider;
  // One answer sets three cookies: one with attributes the page must not get, one plain, and one
  // whose value has bytes outside ASCII. Any other target gets an answer without cookies.
  provider.answer = [](const HttpRequest& request) {
    if (request.target == "/v1/client/sign_ins") {
      return HttpResponse{200,
                          {{"set-cookie", "__session=abc; Path=/; Domain=127.0.0.1; Secure; HttpOnly; SameSite=None"},
                           {"set-cookie", "__client_uat=1; path=/; samesite=strict; Max-Age=3600"},
                           {"set-cookie", "odd=\xc3\xa9"}},
                          "{}"};
    }
    return HttpResponse{200, {}, "{}"};
  };
  start(provider.origin());
  RawAnswer signed_in = send("POST", clerk("/v1/client/sign_ins"), "", "strategy=ticket");
  // Domain and Secure are left out and SameSite becomes Lax in its old place, while the other
  // attributes keep their order and spelling. The cookie with non-ASCII bytes is not passed on.
  EXPECT_EQ(signed_in.all("set-cookie"),
            (std::vector<std::string>{"__session=abc; Path=/; HttpOnly; SameSite=Lax",
                                      "__client_uat=1; path=/; SameSite=Lax; Max-Age=3600"}));
  // One save per answer, although this answer brought two cookies that are kept.
  EXPECT_EQ(saves(), 1u);
  EXPECT_EQ(provider.bodies[0], "strategy=ticket");
  // The store keeps the provider's cookie as set (Secure, so it is sent
  // only over https); the plain one goes out with the next request.
  auto jar = runtime_->session_cookies().snapshot();
  // The non-ASCII cookie is missing from the store as well.
  ASSERT_EQ(jar.cookies().size(), 2u);
  EXPECT_TRUE(jar.cookies()[0].raw.secure);
  RawAnswer next = send("GET", clerk("/v1/client"), "cookie: page=1\r\n");
  EXPECT_EQ(next.status, 200);
  // The provider is plain http here, so the Secure __session stays behind, and the page's own
  // "page=1" is not forwarded. first() gives a null pointer for a missing field, which the
  // comparison turns into an empty string.
  EXPECT_EQ(provider.requests[1].first("cookie") ? *provider.requests[1].first("cookie") : "", "__client_uat=1");
  EXPECT_EQ(saves(), 1u);  // no set-cookie, no save
  EXPECT_TRUE(events_->sent.empty());

  // A refused save still answers the page and reports on standard error,
  // and the interface is told, with the store's reason.
  keychain_->refuse = true;
  // Capturing starts before the request and ends once the answer has been read to the end, so the
  // relay has to write its message before it closes the connection.
  testing::internal::CaptureStderr();
  RawAnswer refused = send("POST", clerk("/v1/client/sign_ins"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(err,
            "[norvelta] Failed to persist the Clerk session: Clerk session could not be saved to the system "
            "credential store\n");
  std::lock_guard lock(events_->mutex);
  EXPECT_EQ(events_->sent, (std::vector<std::pair<std::string, std::string>>{
                               {"desktop-auth-session-not-saved",
                                R"({"error":"Clerk session could not be saved to the system credential store",)"
                                R"("reason":"refused"})"}}));
}

TEST_F(Relay, AnswerHeadersAndCors) {
  Provider provider;
  // The status 401 shows that an error from the provider reaches the page unchanged, and it lets
  // the origin table below tell relayed answers from the relay's own 403.
  provider.answer = [](const HttpRequest&) {
    return HttpResponse{401,
                        {{"content-type", "application/json"},
                         {"content-encoding", "identity"},
                         {"access-control-allow-origin", "*"},
                         {"access-control-allow-credentials", "false"},
                         {"access-control-allow-methods", "GET"},
                         {"access-control-expose-headers", "x-a"},
                         {"vary", "Accept-Encoding"},
                         {"connection", "x-hop"},
                         {"x-hop", "1"},
                         {"keep-alive", "timeout=5"},
                         {"x-provider", "1"}},
                        R"({"errors":[]})"};
  };
  start(provider.origin());
  RawAnswer answer = send("GET", clerk("/v1/me"), "origin: norvelta-web://localhost\r\n");
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, R"({"errors":[]})");
  // Gone are content-encoding, keep-alive, the x-hop named by connection, and the provider's own
  // allow headers, which the relay replaces with its own. Its expose-headers field stays. The 13
  // is the length of {"errors":[]}.
  EXPECT_EQ(answer.headers, (Headers{{"content-type", "application/json"},
                                     {"access-control-expose-headers", "x-a"},
                                     // The server writes fields of one name together.
                                     {"vary", "Accept-Encoding"},
                                     {"vary", "Origin"},
                                     {"x-provider", "1"},
                                     {"access-control-allow-origin", "norvelta-web://localhost"},
                                     {"access-control-allow-credentials", "true"},
                                     {"access-control-allow-methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS"},
                                     {"content-length", "13"},
                                     {"connection", "close"}}));

  // The development server's pages are the interface only in a build that
  // loads it from there; in any other build they are some other program's.
  struct OriginCase {
    std::string origin;  // empty: no Origin header
    // 401 is the provider's status and means the request was relayed; 403 means the relay refused
    // the origin.
    int release;  // status without the development server
    int development;  // status in a build that loads the interface from it
  };
  // Origins are compared as exact text: another port, a scheme in capitals or a trailing slash is
  // refused even with the development server on. A request with no Origin header is relayed, but
  // the literal "null" is not.
  const OriginCase origins[] = {
      {"", 401, 401},
      {"norvelta-web://localhost", 401, 401},
      {"http://localhost:5173", 403, 401},
      {"http://127.0.0.1:5173", 403, 401},
      {"http://norvelta-web.localhost", 403, 403},
      {"https://norvelta-web.localhost", 403, 403},
      {"http://localhost:5174", 403, 403},
      {"HTTP://localhost:5173", 403, 403},
      {"http://localhost:5173/", 403, 403},
      {"null", 403, 403},
      {"https://evil.example", 403, 403},
  };
  for (bool development : {false, true}) {
    // The first round goes on with the runtime started above. The second gets a new one with a new
    // secret, which clerk() picks up by itself.
    if (development) start(provider.origin(), {}, /*development_server=*/true);
    for (const auto& c : origins) {
      const int status = development ? c.development : c.release;
      std::string header = c.origin.empty() ? "" : "origin: " + c.origin + "\r\n";
      RawAnswer r = send("GET", clerk("/v1/me"), header);
      EXPECT_EQ(r.status, status) << c.origin << (development ? " (development)" : " (release)");
      // The origin is echoed back just when the request was relayed and carried one; a refused
      // origin is not named in the answer.
      EXPECT_EQ(r.header("access-control-allow-origin"),
                status == 401 && !c.origin.empty() ? std::optional<std::string>(c.origin) : std::nullopt);
      if (c.origin.empty()) {
        // Without an Origin header the answer carries only the provider's own Vary value, as the
        // relay adds "Origin" only for requests that have one.
        EXPECT_EQ(r.all("vary"), std::vector<std::string>{"Accept-Encoding"});
      }
      if (status == 403) {
        EXPECT_EQ(r.body, "Renderer origin is not allowed.");
      }
      // A refused origin gets no preflight either.
      RawAnswer preflight = send("OPTIONS", clerk("/v1/me"), header);
      EXPECT_EQ(preflight.status, status == 401 ? 204 : 403) << c.origin;
    }
  }

  // The relay answers preflights itself, so the provider's count must be the same after all of
  // those below.
  std::size_t before = provider.count();
  RawAnswer preflight = send("OPTIONS", clerk("/anything/at/all"),
                             "origin: norvelta-web://localhost\r\naccess-control-request-method: POST\r\n"
                             "access-control-request-headers: content-type, x-a\r\n");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  // The header names the page asked for are given back as they were, and the method list is the
  // fixed one, whatever single method was requested.
  EXPECT_EQ(preflight.headers,
            (Headers{{"access-control-allow-origin", "norvelta-web://localhost"},
                     {"access-control-allow-credentials", "true"},
                     {"access-control-allow-methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS"},
                     {"access-control-allow-headers", "content-type, x-a"},
                     {"vary", "Origin"},
                     {"connection", "close"}}));
  EXPECT_EQ(send("OPTIONS", clerk("/x"), "origin: https://evil.example\r\n").status, 403);
  // The origin is the accepted one here, but the host names port 1, not the service's port. The
  // answer is the host error, so a good origin does not make up for a wrong host.
  EXPECT_EQ(test_support::exchange(runtime_->port(), request_text("OPTIONS", clerk("/x"), "localhost:1",
                                                                  "origin: norvelta-web://localhost\r\n"))
                .body,
            "Invalid desktop authentication request.");
  EXPECT_EQ(provider.count(), before);
}

TEST_F(Relay, BodyLimitsAndRefusalOrder) {
  Provider provider;
  start(provider.origin());
  // Exactly 2,097,152 bytes, which still pass; the PUT below has one byte more and is refused.
  const std::string limit(2 * 1024 * 1024, 'x');
  EXPECT_EQ(send("POST", clerk("/v1/a"), "", limit).status, 200);
  ASSERT_EQ(provider.count(), 1u);
  EXPECT_EQ(provider.bodies[0].size(), limit.size());
  RawAnswer over = send("PUT", clerk("/v1/a"), "", limit + "y");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Clerk request is too large.");
  // A GET's body is not forwarded; an empty DELETE body still is (as empty).
  EXPECT_EQ(send("GET", clerk("/v1/a"), "", "ignored").status, 200);
  // Index 1 is this GET, which also shows that the refused PUT left no entry at the provider.
  EXPECT_EQ(provider.bodies[1], "");
  EXPECT_EQ(provider.requests[1].first("content-length"), nullptr);
  EXPECT_EQ(send("DELETE", clerk("/v1/a")).status, 200);
  EXPECT_EQ(provider.requests[2].method, "DELETE");
  // The zero is sent explicitly for DELETE, whereas the GET above had no content-length field at
  // all.
  EXPECT_EQ(*provider.requests[2].first("content-length"), "0");
  // A wrong host is answered at once, before a huge declared body is read.
  RawAnswer huge =
      test_support::exchange(runtime_->port(),
                             "POST /clerk/v1/a HTTP/1.1\r\nhost: evil:19886\r\ncontent-length: 1000000000\r\n\r\n");
  // The path has no secret either, yet the host error is the one returned, so the host is checked
  // first. If the service waited for the 1,000,000,000 declared bytes, the fixture's ten-second
  // receive time-out would pass and the status would be 0.
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.body, "Invalid desktop authentication request.");
  // The POST, the GET and the DELETE; neither the oversized PUT nor the wrong host got this far.
  EXPECT_EQ(provider.count(), 3u);
}

TEST_F(Relay, ProviderFailures) {
  {
    // Nothing listens at the provider's address.
    RawProvider closed("");
    // The port is free and known to accept no one after this block, because the provider that held
    // it is destroyed at the closing brace. The request therefore has to be sent after the block.
    std::string origin = closed.origin();
    start(origin);
  }
  RawAnswer down = send("GET", clerk("/v1/client"));
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "Clerk is temporarily unavailable.");
  // The runtime is stopped before each further start(), so one runtime at a time works against its
  // provider.
  runtime_->stop();

  // The head arrives with a cookie, the body is cut short: the failed
  // answer changes nothing, neither the jar nor what is saved.
  RawProvider cut("HTTP/1.1 200 OK\r\ncontent-length: 100\r\nset-cookie: s=1; Path=/\r\n\r\nonly ten b");
  // 100 bytes are declared and 10 arrive before the connection closes, so the relay has a valid
  // head but an incomplete body.
  start(cut.origin());
  RawAnswer broken = send("GET", clerk("/v1/client"));
  EXPECT_EQ(broken.status, 502);
  // A head that was received but cannot be used gives this message; a provider that could not be
  // reached or never finished its head gives "temporarily unavailable". Both have status 502.
  EXPECT_EQ(broken.body, "Clerk returned an invalid response.");
  EXPECT_TRUE(runtime_->session_cookies().snapshot().cookies().empty());
  // Asks for a URL that the cookie's path would match, so the empty result means that it was not
  // kept.
  EXPECT_EQ(runtime_->session_cookies().cookie_header(CookieUrl{"http", "127.0.0.1", "/v1/client"}), std::nullopt);
  EXPECT_EQ(saves(), 0u);
  runtime_->stop();

  // Answers over the cap count as unreadable; a provider that never
  // answers ends with the time-out.
  Provider big;
  big.answer = [](const HttpRequest&) { return HttpResponse{200, {}, std::string(5000, 'b')}; };
  // The values are the time-out, the cap on the answer's size in bytes and the extra certificates.
  // The 5000-byte body is over the cap of 4096, while 60 seconds keep the time-out out of play.
  start(big.origin(), RelayClientOptions{std::chrono::seconds(60), 4096, ""});
  EXPECT_EQ(send("GET", clerk("/x")).body, "Clerk returned an invalid response.");
  runtime_->stop();
  // Sends a status line without the blank line that ends a head and then keeps the connection
  // open, so only the time-out can end the request.
  RawProvider silent("HTTP/1.1 200 OK\r\n", /*hold=*/true);
  // 300 milliseconds is well below the fixture's own ten seconds, so the 502 comes from the relay
  // and not from the test's client giving up.
  start(silent.origin(), RelayClientOptions{std::chrono::milliseconds(300), 4096, ""});
  RawAnswer stalled = send("GET", clerk("/x"));
  EXPECT_EQ(stalled.status, 502);
  EXPECT_EQ(stalled.body, "Clerk is temporarily unavailable.");
}

// The relay follows a provider's redirect only within the provider's origin.
// One to another port, another name for the host or the other scheme is
// not followed, whatever its status: the identifier and password of a
// sign-in go nowhere else, and the page gets the relay's answer for an
// invalid provider response, with none of the redirect's cookies. One
// within the origin is followed (a 302 turns the POST into a GET, a 307 or
// 308 repeats it), and the cookies of every hop are taken by the jar's
// rules for that hop's own URL and sent on with the next.
TEST_F(Relay, RedirectsAreFollowedOnlyWithinTheProvidersOrigin) {
  Provider elsewhere;
  Provider provider;
  // Guards status, location and, further down, secure_location: the loops set them while the
  // provider's handlers read them.
  std::mutex mutex;
  unsigned status = 302;
  std::string location;
  provider.answer = [&](const HttpRequest& request) {
    // /login plants the session cookie for the whole host, /v1/land is where followed redirects
    // end and sets a cookie with no Path, and any other target gets the redirect with a cookie of
    // its own.
    if (request.target == "/login") return HttpResponse{200, {{"set-cookie", "s=secret; Path=/"}}, ""};
    if (request.target == "/v1/land") {
      return HttpResponse{200, {{"set-cookie", "landed=1"}}, "landed"};
    }
    std::lock_guard lock(mutex);
    return HttpResponse{status, {{"location", location}, {"set-cookie", "hop=1; Path=/v1"}}, ""};
  };
  const std::string port = std::to_string(provider.server->port());
  struct Row {
    std::string location;
    bool followed;
  };
  // The first three rows each change one part of the origin: the port, the host name and the
  // scheme. The last two stay within it: "../land" is resolved against "/v1/client/sign_ins", so
  // one step up from "/v1/client/" gives "/v1/land".
  const std::vector<Row> rows = {
      {elsewhere.origin() + "/v1/land", false},
      {"http://localhost:" + port + "/v1/land", false},
      {"https://127.0.0.1:" + port + "/v1/land", false},
      {"/v1/land", true},
      {"../land", true},
  };
  for (unsigned code : {302u, 307u, 308u}) {
    for (const Row& row : rows) {
      {
        std::lock_guard lock(mutex);
        status = code;
        location = row.location;
      }
      const std::string label = std::to_string(code) + " to " + row.location;
      // A new runtime in each of the 15 rounds starts with an empty jar, so the cookie counts
      // below hold for one round. The save count runs on through all rounds and is compared with
      // `saved`.
      start(provider.origin());
      ASSERT_EQ(send("GET", clerk("/login")).status, 200);
      const std::size_t saved = saves();
      const std::size_t before = provider.count();
      RawAnswer answer = send("POST", clerk("/v1/client/sign_ins"), "", "identifier=a&password=b");
      // Taken before the runtime is stopped; the checks below work on this snapshot.
      auto jar = runtime_->session_cookies().snapshot();
      runtime_->stop();
      if (!row.followed) {
        EXPECT_EQ(answer.status, 502) << label;
        EXPECT_EQ(answer.body, "Clerk returned an invalid response.") << label;
        EXPECT_EQ(answer.all("set-cookie"), std::vector<std::string>{}) << label;
        // One more request than before: the one that was answered with the redirect.
        EXPECT_EQ(provider.count(), before + 1) << label;
        // That one is the cookie from /login; the redirect's "hop" was not taken in, and so
        // nothing was saved either.
        EXPECT_EQ(jar.cookies().size(), 1u) << label;
        EXPECT_EQ(saves(), saved) << label;
        continue;
      }
      EXPECT_EQ(answer.status, 200) << label;
      EXPECT_EQ(answer.body, "landed") << label;
      // The page gets the cookies of both answers, the redirect's first.
      EXPECT_EQ(answer.all("set-cookie"), (std::vector<std::string>{"hop=1; Path=/v1", "landed=1"})) << label;
      ASSERT_EQ(provider.count(), before + 2) << label;
      // Taken after count(), which locks the same mutex and would block for ever if called while
      // this lock is held.
      std::lock_guard lock(provider.mutex);
      const HttpRequest& hop = provider.requests.back();
      const bool repeated = code != 302;
      EXPECT_EQ(hop.target, "/v1/land") << label;
      EXPECT_EQ(hop.method, repeated ? "POST" : "GET") << label;
      EXPECT_EQ(provider.bodies.back(), repeated ? "identifier=a&password=b" : "") << label;
      ASSERT_NE(hop.first("cookie"), nullptr) << label;
      // The second request carries the cookie from /login and also the one set by the redirect a
      // moment before, whose path /v1 covers /v1/land.
      EXPECT_EQ(*hop.first("cookie"), "s=secret; hop=1") << label;
      // The final answer's cookie has the default path of its own URL.
      std::vector<std::string> kept;
      // "landed" came without a Path from /v1/land, so its path is that URL up to the last slash,
      // "/v1".
      for (const auto& cookie : jar.cookies()) kept.push_back(cookie.raw.name + " " + cookie.path);
      EXPECT_EQ(kept, (std::vector<std::string>{"s /", "hop /v1", "landed /v1"})) << label;
      // The cookies of both hops are written in a single save.
      EXPECT_EQ(saves(), saved + 1) << label;
    }
  }
  EXPECT_EQ(elsewhere.count(), 0u);

  // A provider over https that redirects to plain http on its own host and
  // port: not followed either, while a relative redirect is.
  std::string secure_location;
  // Reuses the status and mutex from above. They and secure_location are declared before this
  // provider and so outlive its thread, which reads them by reference.
  TlsProvider secure([&](const std::string&, const std::string& target) -> std::string {
    std::lock_guard lock(mutex);
    if (target == "/v1/land") return "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nlanded";
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nLocation: " + secure_location +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  });
  // Same host and port as the TLS provider, so the scheme is the only difference.
  const std::string plain_http = "http://127.0.0.1:" + std::to_string(secure.port()) + "/v1/land";
  for (unsigned code : {302u, 307u, 308u}) {
    for (const auto& [target, followed] : {std::pair{plain_http, false}, std::pair{std::string("/v1/land"), true}}) {
      {
        std::lock_guard lock(mutex);
        status = code;
        secure_location = target;
      }
      const std::string label = "https " + std::to_string(code) + " to " + target;
      // The certificate was made for this run and is known to no system store, so without passing
      // it here the handshake would fail and no request would be recorded.
      start(secure.origin(), RelayClientOptions{std::chrono::seconds(60), 4096, secure.certificate_pem()});
      const std::size_t before = secure.requests().size();
      RawAnswer answer = send("POST", clerk("/v1/client/sign_ins"), "", "identifier=a&password=b");
      runtime_->stop();
      EXPECT_EQ(answer.status, followed ? 200 : 502) << label;
      EXPECT_EQ(answer.body, followed ? "landed" : "Clerk returned an invalid response.") << label;
      // A followed redirect makes two requests, the POST and the landing; a refused one stops
      // after the first.
      EXPECT_EQ(secure.requests().size(), before + (followed ? 2 : 1)) << label;
    }
  }
}

// Header text that would split into further lines never reaches the wire:
// the request fails before any connection is made.
TEST(RelayClient, RefusesUnsendableRequestsWithoutConnecting) {
  test_support::LoopbackHttpServer server(
      [](const test_support::RecordedRequest&) { return test_support::http_reply(200, "ok"); });
  auto client = RelayClient::create({});
  ASSERT_TRUE(client) << client.error();
  const std::string url = server.origin() + "/v1/client";
  struct Case {
    const char* label;
    RelayRequest request;
  };
  // The fields are method, URL, headers and body. The NUL row gives its length explicitly, because
  // a plain literal would end at the NUL and test a valid value.
  const Case cases[] = {
      {"CR LF in a value", {"GET", url, {{"cookie", "a=1\r\nx-injected: 1"}}, {}}},
      {"LF in a value", {"GET", url, {{"cookie", "a=1\nx-injected: 1"}}, {}}},
      {"NUL in a value", {"GET", url, {{"x-a", std::string("a\0b", 3)}}, {}}},
      {"DEL in a value", {"GET", url, {{"x-a", "a\x7f"}}, {}}},
      {"space in a name", {"GET", url, {{"x a", "1"}}, {}}},
      {"colon in a name", {"GET", url, {{"x:a", "1"}}, {}}},
      {"line break in the method", {"GET / HTTP/1.1\r\nx: y\r\n\r\nGET", url, {}, {}}},
      {"line break in the URL", {"GET", url + "\r\nx-injected: 1", {}, {}}},
  };
  for (const auto& c : cases) {
    RelayResult result = (*client)->send(c.request);
    EXPECT_FALSE(result.head) << c.label;
  }
  // Checked before the valid request below, which does connect.
  EXPECT_EQ(server.connections(), 0);
  // A tab is a valid part of a value and goes out as any other request.
  RelayResult fine = (*client)->send({"GET", url, {{"x-a", "a\tb"}}, {}});
  // The same client and URL work once the content is allowed, so the zero connections above were
  // not caused by a server that could not be reached.
  EXPECT_TRUE(fine.complete);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("x-a"), "a\tb");
}

TEST(RelayHelpers, BrowserCookieTable) {
  struct Case {
    std::string_view provider;
    std::string_view page;
  };
  // Parts are trimmed and empty ones dropped. Attribute names match in any case, with or without a
  // value: "secure=yes" and a bare "DOMAIN" go, a bare "samesite" becomes "SameSite=Lax". Unknown
  // attributes stay, and "Same Site" with a space is one of those. SameSite is not added where the
  // provider sent none.
  const Case cases[] = {
      {"a=1", "a=1"},
      {" a=1 ;  Path=/ ; ", "a=1; Path=/"},
      {"a=1; Domain=x.test; Secure; HttpOnly; SameSite=None; Path=/p", "a=1; HttpOnly; SameSite=Lax; Path=/p"},
      {"a=1; secure=yes; DOMAIN; samesite", "a=1; SameSite=Lax"},
      {"a=1; Max-Age=0; Partitioned; Ext=v", "a=1; Max-Age=0; Partitioned; Ext=v"},
      {"a=1; Same Site=None", "a=1; Same Site=None"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_cookie(c.provider), c.page) << c.provider;
  // Mixed spellings show that the header filter ignores case. These are headers the relay sets
  // itself, or ones that describe the page or its connection.
  for (std::string_view name :
       {"host", "Origin", "COOKIE", "referer", "connection", "content-length", "accept-encoding"}) {
    EXPECT_FALSE(should_forward_clerk_request_header(name)) << name;
  }
  EXPECT_TRUE(should_forward_clerk_request_header("authorization"));
}

}  // namespace
}  // namespace norvelta::desktop_auth
