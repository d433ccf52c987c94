#pragma once
// The default window icon: the application icon (an ICO file, the embedded
// /favicon.ico) read at the large-icon size as RGBA pixels.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "framework/assets.h"
#include "framework/config.h"

namespace velmio_desktop {

inline constexpr int kLargeIconSize = 32;

// A reported icon dimension of 0 or less stands for the usual 32 pixels.
int icon_dimension(int reported);

// When every pixel of a 32-bit BGRA bitmap has alpha 0, the transparency comes
// from the icon's mask (one byte per pixel): mask 0 → alpha 255, otherwise 0.
// A bitmap with any non-zero alpha keeps its own.
void alpha_from_mask(std::span<std::uint8_t> bgra, std::span<const std::uint8_t> mask);

// Swaps the first and third byte of every 4-byte pixel (BGRA ↔ RGBA).
void swap_red_blue(std::span<std::uint8_t> pixels);

struct IcoEntry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bit_count = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
  bool png = false;
};

// The entries of an ICO file in stored order, or nothing if it is not one.
std::optional<std::vector<IcoEntry>> parse_ico(std::span<const std::uint8_t> ico);

// Index of the entry that best fits width x height: an exact size, else the
// smallest larger one, else the largest.
std::optional<std::size_t> pick_ico_entry(const std::vector<IcoEntry>& entries, std::uint32_t width,
                                          std::uint32_t height);

// The icon at width x height (scaled if no entry has that size), or nothing
// when the data cannot be read.
std::optional<fw::Image> load_icon(std::span<const std::uint8_t> ico, int width, int height);

// The default window icon from the provider's /favicon.ico at the large-icon
// size, or nothing.
std::optional<fw::Image> default_window_icon(const fw::AssetProvider& assets);

// Every square size an ICO file holds, each decoded at its own size, smallest
// first (one image a size; entries that cannot be read are left out).
std::vector<fw::Image> icon_sizes(std::span<const std::uint8_t> ico);
// The sizes of the provider's /favicon.ico, or none.
std::vector<fw::Image> window_icon_sizes(const fw::AssetProvider& assets);

}  // namespace velmio_desktop
