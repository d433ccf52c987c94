#pragma once
// The application context: what start-up hands to the framework.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_table.h"
#include "framework/assets.h"
#include "framework/context.h"

namespace velmio_desktop {

// The embedded front end: records over constant data (nothing is copied),
// the script hashes of every page and the per-page inline-script hashes.
// Each get() decompresses the stored brotli stream afresh.
class AssetSet final : public fw::AssetProvider {
 public:
  using PageHashes = std::map<std::string, std::vector<fw::CspHash>, std::less<>>;

  explicit AssetSet(const AssetTable& table);
  // `files` must be sorted by key (throws std::invalid_argument otherwise).
  AssetSet(std::span<const AssetRecord> files, std::vector<fw::CspHash> script_hashes,
           PageHashes page_hashes);

  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
  std::vector<fw::CspHash> hashes(std::string_view page_key) const override;

  std::span<const AssetRecord> files() const { return files_; }
  const std::vector<fw::CspHash>& script_hashes() const { return script_hashes_; }
  const PageHashes& page_hashes() const { return page_hashes_; }
  // The stored record of exactly this key, or null.
  const AssetRecord* find(std::string_view key) const;

 private:
  std::span<const AssetRecord> files_;
  std::vector<fw::CspHash> script_hashes_;
  PageHashes page_hashes_;
};

// One whole brotli stream decoded, or nothing if it does not decode.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

// The asset set over the table compiled into the executable (velmio_assets).
AssetSet embedded_assets();

// Configuration, package information, default window icon, command authority
// and the asset provider (a copy of `assets`, which only refers to constant
// data).
fw::Context build_app_context(const AssetSet& assets);

}  // namespace velmio_desktop
