/*
 * Reads an ICO file from memory and yields RGBA images. load_icon() parses the directory, picks
 * the best entry, decodes it as PNG or as a 32-bit bitmap, and scales the result if its size
 * differs from the request. icon_sizes() runs that same path once for each square size in the
 * file. The two functions at the end take the file from the asset provider.
 */
#include "context/window_icon.h"

#include <algorithm>
#include <cstring>

#include "context/image_codec.h"

namespace velmio_desktop {
namespace {

// Little-endian read without a bounds check: the caller makes sure that both bytes exist.
std::uint16_t u16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}
// Each byte is widened before its shift, since a high byte shifted by 24 as a plain int could
// reach the sign bit.
std::uint32_t u32(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at]) | (static_cast<std::uint32_t>(d[at + 1]) << 8) |
         (static_cast<std::uint32_t>(d[at + 2]) << 16) | (static_cast<std::uint32_t>(d[at + 3]) << 24);
}

// RGBA pixels of a 32-bit DIB entry: BGRA rows bottom-up, then the 1-bit mask.
std::optional<fw::Image> decode_dib(std::span<const std::uint8_t> data) {
  if (data.size() < 40) return std::nullopt;
  const std::uint32_t header = u32(data, 0);
  const auto width = static_cast<std::int32_t>(u32(data, 4));
  // The stored height counts the colour rows and the mask rows together, so a 32-pixel icon says
  // 64. Odd or negative values are refused below.
  const auto height2 = static_cast<std::int32_t>(u32(data, 8));
  const std::uint16_t bits = u16(data, 14);
  const std::uint32_t compression = u32(data, 16);
  if (header < 40 || width <= 0 || height2 <= 0 || height2 % 2 != 0 || bits != 32 || compression != 0)
    return std::nullopt;
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height2 / 2);
  if (w > 1024 || h > 1024) return std::nullopt;
  const std::size_t color_bytes = std::size_t{w} * h * 4;
  // Mask rows are padded to four bytes: a width of 16 takes 4 bytes, a width of 48 takes 8.
  const std::size_t mask_stride = ((w + 31) / 32) * 4;
  if (data.size() - header < color_bytes) return std::nullopt;
  const bool has_mask = data.size() - header >= color_bytes + mask_stride * h;

  std::vector<std::uint8_t> bgra(color_bytes);
  // Starts as all zero, meaning opaque, which is what remains when the entry has no complete mask.
  std::vector<std::uint8_t> mask(std::size_t{w} * h, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint32_t src_row = h - 1 - y;  // bottom-up
    std::memcpy(bgra.data() + std::size_t{y} * w * 4, data.data() + header + std::size_t{src_row} * w * 4,
                std::size_t{w} * 4);
    if (!has_mask) continue;
    const std::uint8_t* m = data.data() + header + color_bytes + std::size_t{src_row} * mask_stride;
    // The leftmost pixel is the highest bit: x = 10 reads bit 5 of byte 1.
    for (std::uint32_t x = 0; x < w; ++x) mask[std::size_t{y} * w + x] = (m[x / 8] >> (7 - x % 8)) & 1;
  }
  alpha_from_mask(bgra, mask);
  swap_red_blue(bgra);
  return fw::Image{std::move(bgra), w, h};
}

}  // namespace

int icon_dimension(int reported) { return reported <= 0 ? kLargeIconSize : reported; }

void alpha_from_mask(std::span<std::uint8_t> bgra, std::span<const std::uint8_t> mask) {
  const std::size_t pixels = bgra.size() / 4;
  for (std::size_t i = 0; i < pixels; ++i)
    if (bgra[i * 4 + 3] != 0) return;
  for (std::size_t i = 0; i < pixels; ++i) {
    // A pixel beyond the end of a short mask becomes transparent.
    const bool opaque = i < mask.size() && mask[i] == 0;
    bgra[i * 4 + 3] = opaque ? 255 : 0;
  }
}

void swap_red_blue(std::span<std::uint8_t> pixels) {
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
}

std::optional<std::vector<IcoEntry>> parse_ico(std::span<const std::uint8_t> ico) {
  if (ico.size() < 6 || u16(ico, 0) != 0 || u16(ico, 2) != 1) return std::nullopt;
  const std::uint16_t count = u16(ico, 4);
  if (count == 0 || ico.size() < 6 + std::size_t{count} * 16) return std::nullopt;
  std::vector<IcoEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + i * 16;
    IcoEntry e;
    // The directory has one byte for each dimension, so 256 is stored as 0.
    e.width = ico[at] == 0 ? 256 : ico[at];
    e.height = ico[at + 1] == 0 ? 256 : ico[at + 1];
    e.bit_count = u16(ico, at + 6);
    e.size = u32(ico, at + 8);
    e.offset = u32(ico, at + 12);
    // Subtracting avoids a sum that could wrap. One entry out of range rejects the whole file.
    if (e.offset > ico.size() || e.size > ico.size() - e.offset) return std::nullopt;
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G'};
    e.png = e.size >= 4 && std::equal(std::begin(kPng), std::end(kPng), ico.begin() + e.offset);
    entries.push_back(e);
  }
  return entries;
}

// Colour depth decides only between exact matches; on a tie the earlier entry stays. For a request
// of 32, sizes 16, 48 and 256 give 48, while 16 and 24 give 24. An empty list gives nothing.
std::optional<std::size_t> pick_ico_entry(const std::vector<IcoEntry>& entries, std::uint32_t width,
                                          std::uint32_t height) {
  std::optional<std::size_t> exact, larger, largest;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    auto better_depth = [&](std::optional<std::size_t> cur) {
      return !cur || e.bit_count > entries[*cur].bit_count;
    };
    if (e.width == width && e.height == height) {
      if (better_depth(exact)) exact = i;
    } else if (e.width >= width && e.height >= height) {
      if (!larger ||
          std::uint64_t{e.width} * e.height < std::uint64_t{entries[*larger].width} * entries[*larger].height)
        larger = i;
    }
    if (!largest ||
        std::uint64_t{e.width} * e.height > std::uint64_t{entries[*largest].width} * entries[*largest].height)
      largest = i;
  }
  if (exact) return exact;
  if (larger) return larger;
  return largest;
}

std::optional<fw::Image> load_icon(std::span<const std::uint8_t> ico, int width, int height) {
  const auto w = static_cast<std::uint32_t>(icon_dimension(width));
  const auto h = static_cast<std::uint32_t>(icon_dimension(height));
  auto entries = parse_ico(ico);
  if (!entries) return std::nullopt;
  auto index = pick_ico_entry(*entries, w, h);
  if (!index) return std::nullopt;
  const IcoEntry& e = (*entries)[*index];
  auto data = ico.subspan(e.offset, e.size);
  auto image = e.png ? decode_png_image(data) : decode_dib(data);
  if (!image || image->width == 0 || image->height == 0) return std::nullopt;
  // Compares the decoded size, which may differ from what the directory entry claimed.
  if (image->width == w && image->height == h) return image;
  return scale_image(*image, w, h);
}

std::vector<fw::Image> icon_sizes(std::span<const std::uint8_t> ico) {
  std::vector<fw::Image> out;
  auto entries = parse_ico(ico);
  if (!entries) return out;
  std::vector<std::uint32_t> sizes;
  for (const auto& e : *entries)
    if (e.width == e.height) sizes.push_back(e.width);
  // Sorting comes first because unique only drops neighbours: 32, 16, 32 becomes 16, 32.
  // load_icon() then chooses the deepest entry of each size.
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  for (auto size : sizes)
    if (auto image = load_icon(ico, static_cast<int>(size), static_cast<int>(size)))
      out.push_back(std::move(*image));
  return out;
}

std::vector<fw::Image> window_icon_sizes(const fw::AssetProvider& assets) {
  auto ico = assets.get("/favicon.ico");
  if (!ico) return {};
  return icon_sizes(*ico);
}

std::optional<fw::Image> default_window_icon(const fw::AssetProvider& assets) {
  auto ico = assets.get("/favicon.ico");
  if (!ico) return std::nullopt;
  return load_icon(*ico, kLargeIconSize, kLargeIconSize);
}

}  // namespace velmio_desktop
