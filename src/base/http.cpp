#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/url.h"

namespace norvelta::base::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A request follows at most this many redirects in a row.
constexpr int kMaxRedirects = 10;
// Idle connections the shared cache keeps. libcurl sizes the cache by the
// transfers of the multi handle that returns a connection (four per
// transfer); each of ours has one, so without this a few parallel requests
// would keep closing each other's idle connections.
constexpr long kMaxIdleConnections = 32;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::string> first_set(const Environment& env, std::string_view upper, std::string_view lower) {
  for (std::string_view name : {upper, lower}) {
    if (auto value = env.get(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TransportErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return TransportErrorKind::timed_out;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return TransportErrorKind::connect_failed;
    default: return TransportErrorKind::other;
  }
}

}  // namespace

bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

bool valid_token(std::string_view name) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

ProxySettings ProxySettings::from_environment(const Environment& env) {
  ProxySettings out;
  if (env.get("REQUEST_METHOD")) return out;
  std::string all = first_set(env, "ALL_PROXY", "all_proxy").value_or("");
  out.http = first_set(env, "HTTP_PROXY", "http_proxy").value_or(all);
  out.https = first_set(env, "HTTPS_PROXY", "https_proxy").value_or(all);
  out.no_proxy = first_set(env, "NO_PROXY", "no_proxy").value_or("");
  return out;
}

const std::string& ProxySettings::for_scheme(std::string_view scheme) const {
  return iequals(scheme, "https") ? https : http;
}

// The state every request of one client shares: libcurl's share handle
// with its locks, and the options.
struct Client::Shared {
  ClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// One request in flight: its own multi handle (so the caller can pull the
// body at its own pace) over the client's shared connection cache.
class Transfer {
 public:
  explicit Transfer(std::shared_ptr<Client::Shared> shared) : shared_(std::move(shared)) {}
  ~Transfer() {
    if (multi_ && easy_ && attached_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (header_list_) curl_slist_free_all(header_list_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets up the transfer, to end within `total` (zero: no limit); a failure
  // here means nothing was sent.
  std::optional<TransportError> prepare(const Request& request, milliseconds total);
  // Drives the transfer until the final head is in.
  std::optional<TransportError> await_head();
  TransportResult<std::string_view> next_chunk();

  int status = 0;
  std::vector<Header> headers;
  CURL* easy() const { return easy_; }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);

  template <class Done>
  void pump(Done done);
  TransportError failure(bool head) const;
  void header_line(std::string_view line);

  std::shared_ptr<Client::Shared> shared_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  bool attached_ = false;
  const std::atomic<bool>* cancel_ = nullptr;

  // Whether the final head is in.
  bool head_done_ = false;

  std::string pending_;
  std::string chunk_;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  bool stalled_ = false;
  milliseconds stall_{0};
  Clock::time_point last_progress_ = Clock::now();
  curl_off_t last_down_ = -1;
  curl_off_t last_up_ = -1;
  char error_text_[CURL_ERROR_SIZE] = {};
};

std::optional<TransportError> Transfer::prepare(const Request& request, milliseconds total) {
  const ClientOptions& options = shared_->options;
  auto refuse = [](std::string detail) { return TransportError{TransportErrorKind::other, false, std::move(detail)}; };
  if (!valid_token(request.method)) return refuse("invalid method");
  if (!valid_header_value(options.user_agent)) return refuse("invalid user agent");
  for (const Header& header : request.headers) {
    if (!valid_token(header.name)) return refuse("invalid header name");
    if (!valid_header_value(header.value)) return refuse("invalid value of header " + header.name);
  }
  if (!valid_header_value(request.url) || request.url.find(' ') != std::string::npos) return refuse("invalid URL");

  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (!multi_ || !easy_) return refuse("out of memory");
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);

  bool has_content_type = false;
  bool has_accept = false;
  for (const Header& header : request.headers) {
    has_content_type = has_content_type || iequals(header.name, "content-type");
    has_accept = has_accept || iequals(header.name, "accept");
    // libcurl drops a header written "Name:" with nothing after it; the
    // "Name;" form sends it with an empty value.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    curl_slist* grown = curl_slist_append(header_list_, line.c_str());
    if (!grown) return refuse("out of memory");
    header_list_ = grown;
  }
  // No "Expect: 100-continue" round trip before a body, and no form
  // content type that the caller did not ask for.
  std::vector<const char*> removals = {"Expect:"};
  if (request.body && !has_content_type) removals.push_back("Content-Type:");
  if (!request.default_accept && !has_accept) removals.push_back("Accept:");
  for (const char* line : removals) {
    curl_slist* grown = curl_slist_append(header_list_, line);
    if (!grown) return refuse("out of memory");
    header_list_ = grown;
  }

  CURLU* parsed = curl_url();
  bool url_ok = parsed && curl_url_set(parsed, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  if (url_ok) url_ok = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  std::string scheme_text = scheme ? scheme : "";
  curl_free(scheme);
  curl_url_cleanup(parsed);
  if (!url_ok) return refuse("invalid URL");

  stall_ = request.stall_timeout;
  cancel_ = request.cancel;
  milliseconds connect = request.connect_timeout.value_or(options.connect_timeout);

  CURL* e = easy_;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_text_);
  set(CURLOPT_SHARE, shared_->share);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // libcurl would follow a redirect to any host; Client::send follows them
  // itself, so that each target is judged before it is contacted.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_USERAGENT, options.user_agent.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  if (request.low_speed.bytes_per_second > 0 && request.low_speed.period.count() > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed.bytes_per_second));
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed.period.count()));
  }
  // Always set, so that libcurl never falls back to the environment itself.
  set(CURLOPT_PROXY, options.proxies.for_scheme(scheme_text).c_str());
  set(CURLOPT_NOPROXY, options.proxies.no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HTTPHEADER, header_list_);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  set(CURLOPT_XFERINFODATA, this);
  set(CURLOPT_NOPROGRESS, 0L);
  if (!options.tls_roots_pem.empty()) {
    curl_blob blob{const_cast<char*>(options.tls_roots_pem.data()), options.tls_roots_pem.size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  if (iequals(request.method, "HEAD")) {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    set(CURLOPT_POST, 1L);
  } else if (request.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body || request.method == "POST") {
    const std::string empty;
    const std::string& body = request.body ? *request.body : empty;
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  if (rc != CURLE_OK) return refuse(curl_easy_strerror(rc));
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return refuse("cannot start the transfer");
  attached_ = true;
  last_progress_ = Clock::now();
  return std::nullopt;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->last_progress_ = Clock::now();
  t->header_line(std::string_view(data, size * count));
  return size * count;
}

void Transfer::header_line(std::string_view line) {
  // Trailers of a chunked body come through here too; the final head is
  // already complete by then and they are not part of it.
  if (head_done_ || line.empty()) return;
  if (line.starts_with("HTTP/")) {
    // A new head begins: whatever came before was an interim head and no
    // longer counts.
    headers.clear();
    status = 0;
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status);
    }
    return;
  }
  std::string_view content = trim_blanks(line);
  if (content.empty() && (line == "\r\n" || line == "\n")) {
    // End of a head. Interim heads are dropped.
    if (status < 200) return;
    head_done_ = true;
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    // An obsolete folded continuation of the previous line.
    headers.back().value += " ";
    headers.back().value += content;
    return;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  Header header{to_ascii_lower(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1)))};
  headers.push_back(std::move(header));
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->last_progress_ = Clock::now();
  t->head_done_ = true;
  t->pending_.append(data, size * count);
  return size * count;
}

int Transfer::on_progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(self);
  // A non-zero answer makes libcurl end the transfer.
  if (t->cancel_ && t->cancel_->load()) return 1;
  if (dlnow != t->last_down_ || ulnow != t->last_up_) {
    t->last_down_ = dlnow;
    t->last_up_ = ulnow;
    t->last_progress_ = Clock::now();
  }
  return 0;
}

template <class Done>
void Transfer::pump(Done done) {
  while (!done() && !finished_) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
        finished_ = true;
        result_ = message->data.result;
      }
    }
    if (mc != CURLM_OK && !finished_) {
      finished_ = true;
      result_ = CURLE_RECV_ERROR;
      std::snprintf(error_text_, sizeof error_text_, "%s", curl_multi_strerror(mc));
    }
    if (done() || finished_) break;
    int wait_ms = 1000;
    if (stall_.count() > 0) {
      auto quiet = std::chrono::duration_cast<milliseconds>(Clock::now() - last_progress_);
      if (quiet >= stall_) {
        // Nothing moved for the whole stall time-out: give up as a time-out
        // and drop the connection.
        finished_ = true;
        stalled_ = true;
        result_ = CURLE_OPERATION_TIMEDOUT;
        curl_multi_remove_handle(multi_, easy_);
        attached_ = false;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, (stall_ - quiet).count() + 1));
    }
    curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
  }
}

TransportError Transfer::failure(bool head) const {
  std::string detail = stalled_
                           ? "no data arrived within the stall time-out"
                           : (error_text_[0] ? std::string(error_text_) : std::string(curl_easy_strerror(result_)));
  return TransportError{classify(result_), head, std::move(detail)};
}

std::optional<TransportError> Transfer::await_head() {
  pump([this] { return head_done_; });
  if (head_done_) return std::nullopt;
  if (result_ != CURLE_OK) return failure(false);
  // The transfer ended cleanly without a head that looked final (only
  // interim heads, or none that libcurl handed on): the last head is it.
  head_done_ = true;
  if (status == 0) {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
  }
  return std::nullopt;
}

TransportResult<std::string_view> Transfer::next_chunk() {
  pump([this] { return !pending_.empty(); });
  if (!pending_.empty()) {
    chunk_.swap(pending_);
    pending_.clear();
    return std::string_view(chunk_);
  }
  if (result_ != CURLE_OK) return std::unexpected(failure(true));
  return std::string_view();
}

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return transfer_->status; }
const std::vector<Header>& Response::headers() const { return transfer_->headers; }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& header : transfer_->headers) {
    if (iequals(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  // libcurl reads a body with a transfer coding to the coding's end
  // whatever length is declared beside it, and of several lengths it takes
  // the last: a length is only known when nothing else can frame the body.
  std::optional<std::uint64_t> length;
  for (const Header& header : transfer_->headers) {
    if (header.name == "transfer-encoding") return std::nullopt;
    if (header.name != "content-length") continue;
    std::string_view value = header.value;
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    if (length && *length != number) return std::nullopt;
    length = number;
  }
  return length;
}

std::string Response::effective_url() const {
  char* url = nullptr;
  curl_easy_getinfo(transfer_->easy(), CURLINFO_EFFECTIVE_URL, &url);
  return url ? std::string(url) : std::string();
}

TransportResult<std::string_view> Response::next_chunk() { return transfer_->next_chunk(); }

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  global_init();
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  shared->share = curl_share_init();
  if (!shared->share) return fail("cannot create the connection cache");
  CURLSHcode rc = CURLSHE_OK;
  auto set = [&](CURLSHoption option, auto value) {
    if (rc == CURLSHE_OK) rc = curl_share_setopt(shared->share, option, value);
  };
  set(CURLSHOPT_LOCKFUNC, &Shared::lock);
  set(CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  set(CURLSHOPT_USERDATA, shared.get());
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (rc != CURLSHE_OK) return fail(curl_share_strerror(rc));
  return std::shared_ptr<Client>(new Client(std::move(shared)));
}

Client::Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
Client::~Client() = default;

const ClientOptions& Client::options() const { return shared_->options; }

TransportResult<Response> Client::send_once(const Request& request, milliseconds total) const {
  auto transfer = std::make_unique<Transfer>(shared_);
  if (auto error = transfer->prepare(request, total)) return std::unexpected(std::move(*error));
  if (auto error = transfer->await_head()) return std::unexpected(std::move(*error));
  return Response(std::move(transfer));
}

TransportResult<Response> Client::send(const Request& request) const {
  const milliseconds total = request.total_timeout.value_or(shared_->options.total_timeout);
  if (!request.follow_redirects) return send_once(request, total);
  auto refused = [](TransportErrorKind kind, std::string detail) {
    return std::unexpected(TransportError{kind, false, std::move(detail)});
  };
  const auto started = Clock::now();
  // The request of the current hop: the caller's until a redirect is
  // followed, then a copy changed for each hop.
  const Request* current = &request;
  std::optional<Request> next;
  std::optional<Url> origin;
  for (int hop = 0;; ++hop) {
    milliseconds limit = total;
    if (total.count() > 0) {
      // One limit for the whole exchange, not one per hop.
      limit = total - std::chrono::duration_cast<milliseconds>(Clock::now() - started);
      if (limit.count() <= 0) return refused(TransportErrorKind::timed_out, "the time limit ran out in redirects");
    }
    auto response = send_once(*current, limit);
    if (!response) return response;
    const int status = response->status();
    const auto location = response->header("location");
    if (status < 300 || status > 399 || !location || location->empty()) return response;
    if (hop == kMaxRedirects) return refused(TransportErrorKind::other, "too many redirects");
    if (!origin) {
      auto first = parse_url(request.url);
      if (!first) return refused(TransportErrorKind::other, "the request URL cannot be resolved against");
      origin = std::move(*first);
    }
    auto here = parse_url(current->url);
    if (!here) return refused(TransportErrorKind::other, "the request URL cannot be resolved against");
    auto target = parse_url(*location, &*here);
    const bool same_origin = target && target->scheme == origin->scheme && target->host == origin->host &&
                             target->port_or_default() == origin->port_or_default() && target->username.empty() &&
                             target->password.empty();
    if (!same_origin) return refused(TransportErrorKind::redirect_refused, "a redirect leaves the request's origin");
    target->fragment.reset();

    Request following = *current;
    following.url = target->href();
    const bool to_get = (status == 303 && following.method != "GET" && following.method != "HEAD") ||
                        ((status == 301 || status == 302) && following.method == "POST");
    if (to_get) {
      following.method = "GET";
      following.body.reset();
      std::erase_if(following.headers, [](const Header& header) { return iequals(header.name, "content-type"); });
    }
    if (following.on_redirect) following.on_redirect(*response, following);
    // The redirect's answer is dropped unread, which closes its connection.
    next = std::move(following);
    current = &*next;
  }
}

}  // namespace norvelta::base::http
