#pragma once
// An interface table held in memory, for tests of the scheme handler.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/asset_store.h"

namespace norvelta::app {

class MemoryAssetStore final : public AssetStore {
 public:
  void put(std::string path, Asset asset) { assets_[std::move(path)] = std::move(asset); }
  std::optional<Asset> get(std::string_view relative_path) const override {
    auto it = assets_.find("/" + std::string(relative_path));
    if (it == assets_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, Asset, std::less<>> assets_;  // keys with the leading "/"
};

}  // namespace norvelta::app
