#pragma once
// The interface embedded in the program: a table from absolute asset path
// ("/index.html", "/assets/index-1a2b.js") to the Brotli-compressed bytes,
// the content type and, for pages, the content security policy. The build
// tool tools/embed_assets.cpp writes the table from web/dist; the scheme
// handler reads it through the AssetStore interface so tests can hand in a
// table of their own.
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norvelta::app {

// One row of the generated table (plain data so it lives in read-only memory).
struct EmbeddedAssetEntry {
  const char* path;          // absolute: "/index.html"
  const char* content_type;  // from content_type_for_name
  const char* csp;           // the page's policy, or nullptr
  const unsigned char* data; // Brotli stream
  std::size_t compressed_size;
  std::size_t size;          // decompressed
};

// The generated table (defined in the build's generated sources).
std::span<const EmbeddedAssetEntry> embedded_asset_table();

// The window icon, a PNG from icons/ (generated sources, uncompressed).
std::span<const unsigned char> app_icon_png();

struct Asset {
  std::string bytes;
  std::string content_type;
  std::optional<std::string> csp;
};

class AssetStore {
 public:
  virtual ~AssetStore() = default;
  // Looks up a relative path such as "index.html" or "assets/x.js" (the
  // table key is the same path with a leading "/"). Exact matches only: a
  // path that the table lacks is not found.
  virtual std::optional<Asset> get(std::string_view relative_path) const = 0;
};

// The store over the generated table; decompresses on every lookup, so the
// process keeps only the compressed form in memory.
class EmbeddedAssetStore final : public AssetStore {
 public:
  explicit EmbeddedAssetStore(std::span<const EmbeddedAssetEntry> table = embedded_asset_table());
  std::optional<Asset> get(std::string_view relative_path) const override;

 private:
  std::map<std::string_view, const EmbeddedAssetEntry*, std::less<>> by_path_;
};

// Brotli helpers (also used by the build tool's round-trip check).
std::optional<std::string> brotli_decompress(std::span<const unsigned char> data, std::size_t expected_size);

}  // namespace norvelta::app
