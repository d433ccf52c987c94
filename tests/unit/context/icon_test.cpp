/*
 * Tests the reading of ICO files into RGBA images, from the small pixel helpers up to the window
 * icon in the application context. The input is built in memory: png() and dib() make single
 * images, and ico() wraps them in a directory whose offsets must match the data behind it. Loading
 * picks an entry, decodes it, fixes alpha and channel order for bitmaps, and scales if no stored
 * size fits. The last test runs the same path on the embedded favicon.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "context/app_context.h"
#include "context/window_icon.h"

namespace velmio_desktop {
extern const AssetTable kFixtureAssets;
}

namespace {

using namespace velmio_desktop;
using Bytes = std::vector<std::uint8_t>;

// ICO and DIB fields are little-endian, so the low byte goes first: 0x0120 is written as 20 01.
void put16(Bytes& b, unsigned v) {
  b.push_back(v & 0xff);
  b.push_back((v >> 8) & 0xff);
}
// Low half first, for the same byte order: 40 becomes 28 00 00 00.
void put32(Bytes& b, unsigned v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// A PNG of one RGBA colour.
Bytes png(int size, std::uint32_t rgba) {
  // The fill colour is read as 0xRRGGBBAA, so 0xff0000ff is opaque red. The pixbuf has an alpha
  // channel, so the PNG keeps the last byte.
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(p, rgba);
  gchar* buf = nullptr;
  gsize len = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buf, &len, "png", nullptr, nullptr));
  // The buffer belongs to GLib and has to be copied before g_free releases it.
  Bytes out(buf, buf + len);
  g_free(buf);
  g_object_unref(p);
  return out;
}

// A 32-bit DIB icon image: top-down `bgra` rows and a top-down mask (1 = transparent).
Bytes dib(int w, int h, const Bytes& bgra, const std::vector<int>& mask) {
  Bytes b;
  put32(b, 40);
  put32(b, w);
  // In an icon the header height counts the colour rows and the mask rows together, so it is twice
  // the visible height.
  put32(b, 2 * h);
  put16(b, 1);
  put16(b, 32);
  // Six zero fields complete the header: 16 bytes are written before them, and 24 more make the 40
  // bytes announced in the first field.
  for (int i = 0; i < 6; ++i) put32(b, 0);
  // A DIB with a positive height stores its bottom row first, so the top-down input is written in
  // reverse row order. The mask below is turned round the same way.
  for (int y = h - 1; y >= 0; --y)
    b.insert(b.end(), bgra.begin() + y * w * 4, bgra.begin() + (y + 1) * w * 4);
  // Mask rows hold one bit per pixel and are padded to a multiple of 4 bytes: a width of 2 gives 4
  // bytes, a width of 33 gives 8.
  const int stride = ((w + 31) / 32) * 4;
  for (int y = h - 1; y >= 0; --y) {
    Bytes row(stride, 0);
    // The leftmost pixel is the highest bit of its byte, so x = 1 sets 0x40.
    for (int x = 0; x < w; ++x)
      if (mask[y * w + x]) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

// One square image for ico(): the side length that goes into the directory, and the finished PNG
// or DIB bytes.
struct Image {
  int size;
  Bytes data;
};

Bytes ico(const std::vector<Image>& images) {
  Bytes b;
  put16(b, 0);
  put16(b, 1);
  put16(b, static_cast<unsigned>(images.size()));
  // Image data starts after the 6-byte header and the 16-byte entries. With two images the first
  // lies at 38 and the second at 38 plus the length of the first.
  unsigned offset = 6 + 16 * static_cast<unsigned>(images.size());
  for (const auto& im : images) {
    // A side is stored in one byte, which can't hold 256; the format writes 0 for it.
    b.push_back(im.size == 256 ? 0 : im.size);
    b.push_back(im.size == 256 ? 0 : im.size);
    b.push_back(0);
    b.push_back(0);
    put16(b, 1);
    put16(b, 32);
    put32(b, static_cast<unsigned>(im.data.size()));
    put32(b, offset);
    offset += static_cast<unsigned>(im.data.size());
  }
  for (const auto& im : images) b.insert(b.end(), im.data.begin(), im.data.end());
  return b;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AlphaFromMask, OnlyABitmapWithoutAnyAlphaTakesTheMask) {
  struct Case {
    Bytes bgra;
    Bytes mask;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      // all alpha 0: mask 0 -> opaque, mask 1 -> transparent
      {{1, 2, 3, 0, 4, 5, 6, 0}, {0, 1}, {1, 2, 3, 255, 4, 5, 6, 0}},
      {{1, 2, 3, 0, 4, 5, 6, 0}, {0, 0}, {1, 2, 3, 255, 4, 5, 6, 255}},
      {{1, 2, 3, 0, 4, 5, 6, 0}, {7, 1}, {1, 2, 3, 0, 4, 5, 6, 0}},
      // one pixel with alpha: every pixel keeps its own
      {{1, 2, 3, 0, 4, 5, 6, 9}, {0, 0}, {1, 2, 3, 0, 4, 5, 6, 9}},
      {{1, 2, 3, 255, 4, 5, 6, 0}, {1, 1}, {1, 2, 3, 255, 4, 5, 6, 0}},
  };
  // Iterates by value because alpha_from_mask changes the pixels in place. The mask has one byte
  // per pixel, and the case with 7 shows that a non-zero value other than 1 also means
  // transparent.
  for (auto c : cases) {
    alpha_from_mask(c.bgra, c.mask);
    EXPECT_EQ(c.bgra, c.expected);
  }
}

TEST(SwapRedBlue, TurnsBgraIntoRgba) {
  Bytes px = {10, 20, 30, 40, 50, 60, 70, 80};
  swap_red_blue(px);
  EXPECT_EQ(px, (Bytes{30, 20, 10, 40, 70, 60, 50, 80}));
  // Swapping is its own inverse, so a second call must restore the input; alpha stays in place
  // both times.
  swap_red_blue(px);
  EXPECT_EQ(px, (Bytes{10, 20, 30, 40, 50, 60, 70, 80}));
}

TEST(IconDimension, ZeroOrLessBecomes32) {
  EXPECT_EQ(icon_dimension(0), 32);
  EXPECT_EQ(icon_dimension(-5), 32);
  EXPECT_EQ(icon_dimension(48), 48);
  // Width 0 and height -1 both turn into 32, so the request matches the second image exactly.
  auto image = load_icon(ico({{16, png(16, 0xff0000ff)}, {32, png(32, 0x00ff00ff)}}), 0, -1);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(image->height, 32u);
  EXPECT_EQ(image->rgba[1], 0xff);  // the 32-pixel image (green) was chosen, not scaled red
}

// The result is an index into the unsorted list. For 16 the exact match is at index 1; for 48 the
// smallest larger size is 64 at index 2; for 512 nothing is large enough, so the largest, 256 at
// index 3, is taken. An empty list gives no index.
TEST(PickIcoEntry, ExactThenSmallestLargerThenLargest) {
  std::vector<IcoEntry> e(4);
  const unsigned sizes[] = {32, 16, 64, 256};
  for (int i = 0; i < 4; ++i) e[i].width = e[i].height = sizes[i];
  EXPECT_EQ(pick_ico_entry(e, 16, 16), 1u);
  EXPECT_EQ(pick_ico_entry(e, 48, 48), 2u);
  EXPECT_EQ(pick_ico_entry(e, 512, 512), 3u);
  EXPECT_EQ(pick_ico_entry({}, 32, 32), std::nullopt);
}

TEST(LoadIcon, DibEntriesTakeTheMaskAndBecomeRgba) {
  // 2x2, no alpha anywhere: pixel (1,0) masked out.
  Bytes bgra = {0x10, 0x20, 0x30, 0, 0x40, 0x50, 0x60, 0, 0x70, 0x80, 0x90, 0, 0xa0, 0xb0, 0xc0, 0};
  // The first pixel 10 20 30 becomes 30 20 10 with alpha 255. The second has its mask bit set and
  // gets alpha 0 but keeps its colour. Correct positions also show that the bottom-up rows were
  // turned back.
  auto image = load_icon(ico({{2, dib(2, 2, bgra, {0, 1, 0, 0})}}), 2, 2);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba, (Bytes{0x30, 0x20, 0x10, 255, 0x60, 0x50, 0x40, 0, 0x90, 0x80, 0x70, 255, 0xc0, 0xb0,
                                0xa0, 255}));
}

TEST(LoadIcon, PngEntriesAreScaledWhenNoSizeFits) {
  // The sole image is 16 by 16 and the request 20 by 24, so it is stretched to precisely that
  // size, without keeping its proportions. A single colour survives scaling, which makes the pixel
  // checks exact.
  auto image = load_icon(ico({{16, png(16, 0x336699ff)}}), 20, 24);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 20u);
  EXPECT_EQ(image->height, 24u);
  ASSERT_EQ(image->rgba.size(), 20u * 24u * 4u);
  EXPECT_EQ(image->rgba[0], 0x33);
  EXPECT_EQ(image->rgba[3], 0xff);
}

TEST(LoadIcon, UnreadableDataGivesNoIcon) {
  Bytes good = ico({{32, png(32, 0xffffffff)}});
  // The directory still announces the full length, so the entry now reaches past the end of the
  // data.
  Bytes truncated(good.begin(), good.end() - 20);
  Bytes bad_png = good;
  // Skips the file header and one directory entry. Byte 20 of a PNG belongs to the height in its
  // header chunk, so the height and the chunk's checksum no longer agree.
  bad_png[6 + 16 + 20] ^= 0xff;  // inside the PNG's header chunk
  // Besides the two damaged files: empty input, a header with type 2 instead of 1, and 100 zero
  // bytes.
  for (const Bytes& b : {Bytes{}, Bytes{0, 0, 2, 0, 1, 0}, truncated, bad_png, Bytes(100, 0)})
    EXPECT_FALSE(load_icon(b, 32, 32)) << b.size();
  AssetSet no_icon(kFixtureAssets);
  EXPECT_FALSE(default_window_icon(no_icon));
}

TEST(IconSizes, EverySquareSizeOnceSmallestFirstEachAtItsOwnSize) {
  Bytes file = ico({{32, png(32, 0x112233ff)},
                    {16, png(16, 0x445566ff)},
                    {48, png(48, 0x778899ff)},
                    {16, png(16, 0xaabbccff)},
                    {24, Bytes(40, 7)}});  // unreadable: left out
  // The file is out of order and holds two images of size 16, so sorting, removing duplicates and
  // skipping the unreadable 24 are tested together.
  auto images = icon_sizes(file);
  std::vector<unsigned> sizes;
  for (const auto& image : images) {
    EXPECT_EQ(image.width, image.height);
    EXPECT_EQ(image.rgba.size(), std::size_t{image.width} * image.height * 4);
    sizes.push_back(image.width);
  }
  EXPECT_EQ(sizes, (std::vector<unsigned>{16, 32, 48}));
  EXPECT_EQ(images.at(1).rgba[0], 0x11) << "the 32 is the stored 32, not a scaled copy";
  EXPECT_TRUE(icon_sizes(Bytes{}).empty());
}

TEST(GeneratedFavicon, SixPngImagesInOrderAndTheWindowIconIsThe32) {
  AssetSet assets = embedded_assets();
  auto favicon = assets.get("/favicon.ico");
  ASSERT_TRUE(favicon);
  auto entries = parse_ico(*favicon);
  ASSERT_TRUE(entries);
  std::vector<unsigned> sizes;
  for (const auto& e : *entries) {
    EXPECT_TRUE(e.png);
    EXPECT_EQ(e.width, e.height);
    EXPECT_EQ(e.bit_count, 32);
    sizes.push_back(e.width);
  }
  // parse_ico keeps the order of the file, with 32 first, whereas icon_sizes sorts.
  EXPECT_EQ(sizes, (std::vector<unsigned>{32, 16, 24, 48, 64, 256}));
  // The bundle icon is the same file.
  EXPECT_EQ(read_file(std::string(VELMIO_SOURCE_DIR) + "/apps/desktop/icons/icon.ico"), *favicon);

  auto icon = default_window_icon(assets);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  ASSERT_EQ(icon->rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(icon->rgba[3], 0) << "the rounded corner is transparent";
  // Pixel (16, 16) lies at index 16 * 32 + 16 = 528; four bytes per pixel plus 3 for alpha gives
  // byte 2115.
  EXPECT_EQ(icon->rgba[(16 * 32 + 16) * 4 + 3], 255) << "the middle is opaque";

  // The context must carry the same pixels that default_window_icon returns for these assets.
  auto context = build_app_context(assets);
  ASSERT_TRUE(context.default_window_icon);
  EXPECT_EQ(context.default_window_icon->rgba, icon->rgba);
}

}  // namespace
