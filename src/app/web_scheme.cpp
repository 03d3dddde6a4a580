#include "app/web_scheme.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <optional>

#include "app/content_type.h"
#include "base/fs.h"
#include "base/paths.h"
#include "norvelta/build_config.h"
#include "platform/main_thread.h"

namespace norvelta::app {

namespace {

namespace fs = std::filesystem;

// A bundle file larger than this is not served; no file of an interface
// comes anywhere near it, and it keeps one request from exhausting memory.
constexpr std::size_t kMaxBundleFile = 512u << 20;

ProtocolResponse error_response(int status) {
  ProtocolResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", std::string(kNoStore)}};
  return response;
}

// What the response builder accepts as a header value: visible ASCII,
// spaces, tabs and non-ASCII bytes, but no control characters (CR and LF
// above all, which would split the header).
bool valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

ProtocolResponse success(std::string body, std::string_view type, std::string_view cache,
                         std::optional<std::string_view> policy, bool head) {
  ProtocolResponse response;
  response.headers = {{"Content-Type", std::string(type)},
                      {"Cache-Control", std::string(cache)},
                      {"x-content-type-options", "nosniff"},
                      {"Content-Length", std::to_string(body.size())}};
  if (policy) response.headers.emplace_back("Content-Security-Policy", std::string(*policy));
  for (const auto& [name, value] : response.headers) {
    if (!valid_header_value(value)) return error_response(500);
  }
  if (!head) response.body = std::move(body);
  return response;
}

// The request path without its leading "/"s, or nullopt when it must be
// refused: paths are not percent-decoded, so any encoded character is
// refused along with a zero byte and a backslash.
std::optional<std::string> relative_request_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.find_first_of(std::string_view("%\\\0", 3)) != std::string_view::npos) return std::nullopt;
  if (path.empty()) return std::string("index.html");
  return std::string(path);
}

// Whether the path's last component has an extension: a "." inside it that
// is not its first character. Trailing "/" are ignored, and ".." names no
// file, so it has none.
bool has_extension(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "..") return false;
  auto dot = last.rfind('.');
  return dot != std::string_view::npos && dot > 0;
}

ProtocolResponse embedded_response(std::string_view path_in, const AssetStore& store, bool head) {
  auto path = relative_request_path(path_in);
  if (!path) return error_response(400);
  bool extension = has_extension(*path);
  auto asset = store.get(*path);
  if (!asset) {
    // Client-side routes (no extension) load the entry page; a missing
    // file with an extension is a plain 404, never the entry page, which
    // would otherwise be cached for a year under the file's name.
    if (extension) return error_response(404);
    asset = store.get("index.html");
    if (!asset) return error_response(404);
  }
  bool page = path->ends_with(".html") || !extension;
  std::string_view policy = asset->csp ? std::string_view(*asset->csp) : kDefaultAssetPolicy;
  return success(std::move(asset->bytes), asset->content_type, page ? kNoStore : kImmutable, policy, head);
}

// Every component a plain name: no leading "." component and no ".."
// anywhere. "." components further in are dropped, as are empty ones.
bool plain_components(std::string_view path) {
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return false;
    if (part == "." && first) return false;
    if (!part.empty()) first = false;
    start = end + 1;
  }
  return true;
}

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows links
}

ProtocolResponse bundle_response(std::string_view path_in, const RootReader& read_root, bool head,
                                 std::string_view release_policy) {
  // The updater may have changed the root since the caller looked: the
  // value read now is the one served from.
  auto folder = read_root();
  if (!folder) return error_response(404);
  auto canonical_root = base::canonical_path(*folder);
  if (!canonical_root) return error_response(404);
  auto path = relative_request_path(path_in);
  if (!path) return error_response(400);
  if (!plain_components(*path)) return error_response(400);

  fs::path candidate = *canonical_root / fs::path(*path).relative_path();
  if (!regular_file_at(candidate)) {
    if (has_extension(*path)) return error_response(404);
    candidate = *canonical_root / "index.html";
  }
  auto file = base::canonical_path(candidate);
  if (!file) return error_response(404);
  // A link that leads out of the bundle is refused even when its target
  // exists.
  if (!base::components_below(*canonical_root, *file)) return error_response(400);
  auto bytes = base::read_regular_file(*file, kMaxBundleFile);
  if (!bytes || bytes->size() > kMaxBundleFile) return error_response(404);

  bool page = file->has_extension() && file->extension() == ".html";
  return success(std::move(*bytes), content_type(*file), page ? kNoStore : kImmutable,
                 page ? std::optional<std::string_view>(release_policy) : std::nullopt, head);
}

}  // namespace

const std::string* ProtocolResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::string_view content_type(const fs::path& file) { return content_type_for_name(file.filename().native()); }

ProtocolResponse protocol_response(std::string_view method, std::string_view path, const RootReader& read_root,
                                   const AssetStore& store, std::string_view release_policy) {
  bool head = method == "HEAD";
  if (method != "GET" && !head) return error_response(405);
  if (!read_root()) return embedded_response(path, store, head);
  return bundle_response(path, read_root, head, release_policy);
}

ProtocolResponse protocol_response(std::string_view method, std::string_view path,
                                   const desktop_update::WebProtocolRoot& root, const AssetStore& store,
                                   std::string_view release_policy) {
  return protocol_response(method, path, RootReader([&root] { return root.get(); }), store, release_policy);
}

namespace {

struct SchemeHandler {
  desktop_update::WebProtocolRoot root;
  std::shared_ptr<const AssetStore> store;
};

void handle_request(WebKitURISchemeRequest* request, gpointer data) {
  // WebKit hands scheme requests to the main thread, and finishing one
  // anywhere else is not allowed.
  platform::assert_main_thread("the norvelta-web scheme handler");
  auto* handler = static_cast<SchemeHandler*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  ProtocolResponse response = protocol_response(method ? method : "GET", path ? path : "/", handler->root,
                                                *handler->store, build_config::kReleasePolicy);

  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(answer, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_web_scheme(WebKitWebContext* context, desktop_update::WebProtocolRoot root,
                         std::shared_ptr<const AssetStore> store) {
  platform::assert_main_thread("register_web_scheme");
  std::string scheme(kWebScheme);
  auto* handler = new SchemeHandler{std::move(root), std::move(store)};
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), handle_request, handler,
                                         [](gpointer p) { delete static_cast<SchemeHandler*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace norvelta::app
