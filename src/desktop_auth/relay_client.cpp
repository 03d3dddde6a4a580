#include "desktop_auth/relay_client.h"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "base/fs.h"
#include "base/http.h"

namespace norvelta::desktop_auth {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The system's CA bundle as libcurl would use it.
std::string system_ca_bundle() {
  for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
    auto text = base::read_regular_file(path, 16 * 1024 * 1024);
    if (text) return *text;
  }
  return {};
}

struct Exchange {
  RelayResult result;
  std::size_t limit = 0;
  bool over_limit = false;
  bool in_head = false;
  unsigned head_status = 0;
  HeaderList head_headers;
  bool head_has_location = false;
  const std::atomic<bool>* cancel = nullptr;
};

bool redirect_status(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new head begins (interim, redirect or final): only the last counts.
    x.in_head = true;
    x.head_headers.clear();
    x.head_has_location = false;
    x.head_status = 0;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned status = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + static_cast<unsigned>(line[i] - '0');
      }
      x.head_status = status;
    }
    return size * count;
  }
  if (line == "\r\n" || line == "\n") {
    x.in_head = false;
    // The head is the answer's own unless it is interim or a redirect that
    // the client is about to follow.
    if (x.head_status >= 200 && !(redirect_status(x.head_status) && x.head_has_location)) {
      x.result.head = true;
      x.result.status = x.head_status;
      x.result.headers = x.head_headers;
    }
    return size * count;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !x.head_headers.empty()) {
    // An obsolete folded line continues the previous value.
    x.head_headers.back().second += " " + std::string(trim_ows(line));
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string name(trim_ows(line.substr(0, colon)));
  std::string value(trim_ows(line.substr(colon + 1)));
  if (iequals(name, "location")) x.head_has_location = true;
  x.head_headers.emplace_back(std::move(name), std::move(value));
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  std::size_t n = size * count;
  if (x.result.body.size() + n > x.limit) {
    x.over_limit = true;
    return 0;  // ends the transfer with a write error
  }
  x.result.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  return x.cancel && x.cancel->load() ? 1 : 0;
}

}  // namespace

struct RelayClient::Impl {
  RelayClientOptions options;
  std::string ca_blob;  // system CAs plus the extra ones; empty for curl's own
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Impl() {
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

RelayClient::RelayClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayClient::~RelayClient() = default;

Result<std::unique_ptr<RelayClient>> RelayClient::create(RelayClientOptions options) {
  static std::once_flag init_once;
  static CURLcode init_result = CURLE_OK;
  std::call_once(init_once, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK) return fail(curl_easy_strerror(init_result));

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (!impl->options.extra_ca_pem.empty()) {
    impl->ca_blob = system_ca_bundle();
    if (!impl->ca_blob.empty() && impl->ca_blob.back() != '\n') impl->ca_blob += '\n';
    impl->ca_blob += impl->options.extra_ca_pem;
  }
  impl->share = curl_share_init();
  if (!impl->share) return fail("curl could not create a connection cache");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (CURLSHcode code = curl_share_setopt(impl->share, CURLSHOPT_SHARE, data); code != CURLSHE_OK) {
      return fail(curl_share_strerror(code));
    }
  }
  return std::unique_ptr<RelayClient>(new RelayClient(std::move(impl)));
}

namespace {

// What curl would put on the wire as given: a CR or LF in a header value
// would start a header (or a request) of its own.
bool sendable(const RelayRequest& request) {
  if (!base::http::valid_token(request.method) || !base::http::valid_header_value(request.url) ||
      request.url.find(' ') != std::string::npos) {
    return false;
  }
  for (const auto& [name, value] : request.headers) {
    if (!base::http::valid_token(name) || !base::http::valid_header_value(value)) return false;
  }
  return true;
}

}  // namespace

RelayResult RelayClient::send(const RelayRequest& request, const std::atomic<bool>* cancel) {
  Exchange x;
  x.limit = impl_->options.answer_limit;
  x.cancel = cancel;
  if (!sendable(request)) return x.result;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return x.result;
  CURL* h = curl.get();

  curl_slist* list = nullptr;
  bool has_accept = false, has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "accept")) has_accept = true;
    if (iequals(name, "content-type")) has_content_type = true;
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // Only the page's headers go out: curl's defaults are switched off.
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  // The body is handed back exactly as the provider sent it.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  if (!impl_->ca_blob.empty()) {
    curl_blob blob{impl_->ca_blob.data(), impl_->ca_blob.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }

  const std::string& method = request.method;
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    // POST keeps curl's own redirect rules; every other method is sent by
    // name.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  char* final_url = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url) x.result.final_url = final_url;
  if (code != CURLE_OK) {
    // Without a final head the provider was not reached; with one, the
    // body is what failed.
    x.result.complete = false;
    return x.result;
  }
  // An answer that ended inside its head never reached the relay.
  if (!x.result.head) return x.result;
  x.result.complete = true;
  return x.result;
}

}  // namespace norvelta::desktop_auth
