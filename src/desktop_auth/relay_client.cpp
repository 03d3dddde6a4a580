/*
 * Sends one HTTP exchange for the relay and reports how far it got. A client is set up once
 * through the factory, with proxies from the environment and optional extra trust roots, and then
 * serves each send. A send copies the request across, lets the caller's hook rewrite headers at
 * redirects, then reads the body in chunks up to a limit. Failures come back as flags in the
 * result, not as errors.
 */
#include "desktop_auth/relay_client.h"

#include <utility>

#include "base/env.h"
#include "base/fs.h"
#include "base/http.h"

namespace norvelta::desktop_auth {

namespace {

// The system's CA bundle as libcurl would use it.
std::string system_ca_bundle() {
  // The first bundle that can be read wins; with neither, the result is empty and the extra
  // certificates stand alone.
  for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
    auto text = base::read_regular_file(path, 16 * 1024 * 1024);
    if (text) return *text;
  }
  return {};
}

}  // namespace

RelayClient::RelayClient(RelayClientOptions options, std::shared_ptr<base::http::Client> client)
    : options_(std::move(options)), client_(std::move(client)) {}
RelayClient::~RelayClient() = default;

Result<std::unique_ptr<RelayClient>> RelayClient::create(RelayClientOptions options) {
  // No user agent of the client's own: the page's goes out, if it sent one.
  base::http::ClientOptions client_options;
  client_options.proxies = base::http::ProxySettings::from_environment(base::environment());
  if (!options.extra_ca_pem.empty()) {
    client_options.tls_roots_pem = system_ca_bundle();
    // Without this newline, a bundle's last END line would run into the first BEGIN line of the
    // extra certificates.
    if (!client_options.tls_roots_pem.empty() && client_options.tls_roots_pem.back() != '\n') {
      client_options.tls_roots_pem += '\n';
    }
    client_options.tls_roots_pem += options.extra_ca_pem;
  }
  auto client = base::http::Client::create(std::move(client_options));
  if (!client) return fail(std::move(client).error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<RelayClient>(new RelayClient(std::move(options), std::move(*client)));
}

RelayResult RelayClient::send(const RelayRequest& request, const std::atomic<bool>* cancel,
                              const RelayRedirectHook& on_redirect) {
  base::http::Request out;
  out.method = request.method;
  out.url = request.url;
  for (const auto& [name, value] : request.headers) out.headers.push_back({name, value});
  out.default_accept = false;
  if (request.method != "GET" && request.method != "HEAD") out.body = request.body.value_or("");
  out.total_timeout = options_.timeout;
  out.cancel = cancel;
  if (on_redirect) {
    out.on_redirect = [&on_redirect](const base::http::Response& redirect, base::http::Request& next) {
      HeaderList answer;
      for (const auto& header : redirect.headers()) answer.emplace_back(header.name, header.value);
      HeaderList headers;
      for (auto& header : next.headers) headers.emplace_back(std::move(header.name), std::move(header.value));
      // The hop holds only views and references, so this string must outlive the hook call.
      const std::string from = redirect.effective_url();
      RelayRedirect hop{from, answer, next.url, headers};
      on_redirect(hop);
      // The headers were moved out above, so they must be written back even when the hook changed
      // nothing.
      next.headers.clear();
      for (auto& [name, value] : headers) next.headers.push_back({std::move(name), std::move(value)});
    };
  }

  RelayResult result;
  // Without a final head the provider was not reached (or the request could
  // not be sent at all).
  auto response = client_->send(out);
  if (!response) {
    result.refused_redirect = response.error().kind == base::http::TransportErrorKind::redirect_refused;
    return result;
  }
  result.head = true;
  result.status = static_cast<unsigned>(response->status());
  for (const auto& header : response->headers()) result.headers.emplace_back(header.name, header.value);
  result.final_url = response->effective_url();
  // The size is checked before appending: with the default limit, a body of exactly 33554432 bytes
  // passes and one more byte ends the read, leaving head true and complete false.
  while (true) {
    auto chunk = response->next_chunk();
    // A body that breaks off or outgrows the limit is unreadable; dropping
    // the response closes its connection.
    if (!chunk || result.body.size() + chunk->size() > options_.answer_limit) return result;
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    result.body.append(*chunk);
  }
  result.complete = true;
  return result;
}

}  // namespace norvelta::desktop_auth
