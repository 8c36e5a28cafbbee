// The tables the build generates from apps/desktop/ui (see tools/embed_assets.cpp).
#pragma once

#include <cstddef>
#include <string_view>

namespace vantrel_desktop::context::embedded {

struct StoredAsset {
  const char* key;
  const char* mime;
  const unsigned char* stored;  // Brotli
  std::size_t stored_size;
  std::size_t served_size;
};

extern const StoredAsset kAssets[];
extern const std::size_t kAssetCount;
extern const char* const kGlobalScriptHashes[];
extern const std::size_t kGlobalScriptHashCount;
extern const std::string_view kBridgeScript;
extern const unsigned char kWindowIconRgba[4096];

}  // namespace vantrel_desktop::context::embedded
