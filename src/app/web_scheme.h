#pragma once
// The norvelta-web scheme: every request the web view makes for the
// interface is answered here, from the active downloaded web bundle's folder
// when the updater has set one, otherwise from the interface built into the
// program. protocol_response is pure (no GTK) so its rules can be tested
// directly; register_web_scheme is the thin glue to WebKit.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/asset_store.h"
#include "desktop_update/web_protocol_root.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace norvelta::app {

inline constexpr std::string_view kWebScheme = "norvelta-web";
inline constexpr std::string_view kWebOrigin = "norvelta-web://localhost";
inline constexpr std::string_view kEntryUrl = "norvelta-web://localhost/index.html";

inline constexpr std::string_view kNoStore = "no-store";
inline constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
inline constexpr std::string_view kDefaultAssetPolicy = "default-src 'self'";

struct ProtocolResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;

  // The value of the first header of that name (exact case), or nullptr.
  const std::string* header(std::string_view name) const;
};

// Content type of a file on disk by its name's extension.
std::string_view content_type(const std::filesystem::path& file);

// Answers one request of the scheme. Only the method and the URI's path are
// examined. Never fails: every problem is an error status with an empty
// text/plain body. `release_policy` is the policy sent with pages of a
// downloaded bundle.
ProtocolResponse protocol_response(std::string_view method, std::string_view path,
                                   const desktop_update::WebProtocolRoot& root, const AssetStore& store,
                                   std::string_view release_policy);

// The same with the root read through `read_root`, which is called once to
// choose the source and once more before a bundle file is looked up (so
// tests can change the root between the two reads, as the updater may).
using RootReader = std::function<std::optional<std::filesystem::path>()>;
ProtocolResponse protocol_response(std::string_view method, std::string_view path, const RootReader& read_root,
                                   const AssetStore& store, std::string_view release_policy);

// Registers the scheme on `context` (secure and CORS-enabled, never local)
// with a handler that holds its own copy of `root` and the store.
void register_web_scheme(WebKitWebContext* context, desktop_update::WebProtocolRoot root,
                         std::shared_ptr<const AssetStore> store);

}  // namespace norvelta::app
