/*
 * Looks up and decodes the embedded front-end files and assembles the context that start-up gives
 * the framework. An AssetSet checks the record order once, at construction, and each later lookup
 * depends on that order. build_app_context puts a shared copy of such a set beside the
 * configuration, icons and command authority.
 */
#include "context/app_context.h"

#include <brotli/decode.h>

#include <memory>
#include <stdexcept>

#include "context/config.h"
#include "context/permissions.h"
#include "context/window_icon.h"

namespace velmio_desktop {
namespace {

std::vector<fw::CspHash> script_sources(std::span<const std::string_view> sources) {
  std::vector<fw::CspHash> out;
  for (auto s : sources) out.push_back({fw::CspHashKind::Script, std::string(s)});
  return out;
}

AssetSet::PageHashes page_sources(std::span<const PageHashesRecord> pages) {
  AssetSet::PageHashes out;
  for (const auto& page : pages) out.emplace(std::string(page.page), script_sources(page.hashes));
  return out;
}

}  // namespace

AssetSet::AssetSet(const AssetTable& table)
    : AssetSet(table.files, script_sources(table.script_hashes), page_sources(table.page_hashes)) {}

AssetSet::AssetSet(std::span<const AssetRecord> files, std::vector<fw::CspHash> script_hashes,
                   PageHashes page_hashes)
    : files_(files), script_hashes_(std::move(script_hashes)), page_hashes_(std::move(page_hashes)) {
  // The comparison is strict, so two records with the same key are refused as well as a wrong
  // order. A table of no or one record passes.
  for (std::size_t i = 1; i < files_.size(); ++i)
    if (!(files_[i - 1].key < files_[i].key))
      throw std::invalid_argument("asset records are not sorted by key");
}

const AssetRecord* AssetSet::find(std::string_view key) const {
  std::size_t lo = 0, hi = files_.size();
  // Narrows [lo, hi) to the first key not less than `key`. With /a, /c, /e and a search for /d,
  // mid 1 moves lo to 2, then mid 2 moves hi to 2; the key there is /e, so the result is null. A
  // key beyond the last leaves lo at the size, hence the bounds test.
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (files_[mid].key < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < files_.size() && files_[lo].key == key ? &files_[lo] : nullptr;
}

// An unknown key and a stream that does not decode both give nothing, so a caller can't tell them
// apart.
std::optional<std::vector<std::uint8_t>> AssetSet::get(std::string_view key) const {
  const AssetRecord* record = find(key);
  if (!record) return std::nullopt;
  return brotli_decode({record->data, record->size});
}

std::vector<fw::CspHash> AssetSet::hashes(std::string_view page_key) const {
  std::vector<fw::CspHash> out = script_hashes_;
  // A page without an entry of its own still gets the common script hashes.
  if (auto it = page_hashes_.find(page_key); it != page_hashes_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[64 * 1024];
  // The decoder advances next_in and available_in itself, so each round resumes where the last
  // stopped, and next_out marks how much of the 64 KiB buffer was filled. All the input is
  // supplied at the start, so a request for more input ends the loop.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result =
        BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), buffer, next_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A truncated stream asks for more input; trailing bytes after the end are
  // just as wrong.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

fw::Context build_app_context(const AssetSet& assets) {
  fw::Context context;
  context.config = app_config();
  context.package_info = package_info();
  context.default_window_icon = default_window_icon(assets);
  context.window_icon_sizes = window_icon_sizes(assets);
  context.authority = command_authority();
  // The context shares ownership of this copy, so `assets` itself may go away; the record data it
  // refers to must remain.
  context.assets = std::make_shared<const AssetSet>(assets);
  return context;
}

}  // namespace velmio_desktop
