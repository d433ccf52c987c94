#pragma once
// The embedded asset table as the build writes it (tools/asset-pack): constant
// data inside the executable, looked up without copying anything.
#include <cstddef>
#include <span>
#include <string_view>

namespace velmio_desktop {

// One embedded file: its key ("/index.html") and its bytes as one brotli stream.
struct AssetRecord {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
};

// The inline-script hashes of one HTML page, "'sha256-…'" each.
struct PageHashesRecord {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  // Sorted by the byte order of the keys, so a binary search finds a key.
  std::span<const AssetRecord> files;
  // One "'sha256-…'" source per script file: the page's main script first.
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashesRecord> page_hashes;
};

// The front end's build output, generated at build time (library velmio_assets).
extern const AssetTable kEmbeddedAssets;

}  // namespace velmio_desktop
