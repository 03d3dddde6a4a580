#include "app/asset_store.h"

#include <brotli/decode.h>

namespace norvelta::app {

std::optional<std::string> brotli_decompress(std::span<const unsigned char> data, std::size_t expected_size) {
  std::string out(expected_size, '\0');
  std::size_t decoded = expected_size;
  auto status =
      BrotliDecoderDecompress(data.size(), data.data(), &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  // A short or damaged stream is treated as missing rather than served
  // truncated.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != expected_size) return std::nullopt;
  return out;
}

EmbeddedAssetStore::EmbeddedAssetStore(std::span<const EmbeddedAssetEntry> table) {
  for (const auto& entry : table) by_path_.emplace(entry.path, &entry);
}

std::optional<Asset> EmbeddedAssetStore::get(std::string_view relative_path) const {
  // Built by appending: g++ 12 at -O3 reports a false -Wrestrict overlap
  // for `"/" + std::string(...)`, which inserts at the front of the temporary.
  std::string key(1, '/');
  key += relative_path;
  auto it = by_path_.find(key);
  if (it == by_path_.end()) return std::nullopt;
  const EmbeddedAssetEntry& entry = *it->second;
  auto bytes = brotli_decompress({entry.data, entry.compressed_size}, entry.size);
  if (!bytes) return std::nullopt;
  Asset asset{std::move(*bytes), entry.content_type, std::nullopt};
  if (entry.csp) asset.csp = entry.csp;
  return asset;
}

}  // namespace norvelta::app
