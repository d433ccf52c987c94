// Decoding and scaling icon images with GdkPixbuf.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <memory>

#include "context/image_codec.h"

namespace velmio_desktop {
namespace {

// Releases one GObject reference, so every early return below frees its pixbuf.
struct PixbufUnref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

}  // namespace

std::optional<fw::Image> decode_png_image(std::span<const std::uint8_t> data) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  bool ok = gdk_pixbuf_loader_write(loader, data.data(), data.size(), nullptr);
  // The loader must be closed even after a failed write, so close stands before the && and can't
  // be skipped. It also reports data that ended too early.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* loaded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the pixbuf it returns. Adding alpha makes a separate copy with four channels,
  // which outlives the loader released on the next line; FALSE means no colour is turned
  // transparent.
  PixbufPtr pixbuf(loaded ? gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0) : nullptr);
  g_object_unref(loader);
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 ||
      gdk_pixbuf_get_n_channels(pixbuf.get()) != 4)
    return std::nullopt;
  fw::Image image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf.get()));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf.get()));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  // Pixbuf rows may be padded to the stride, whereas the image is packed at width * 4 bytes, so
  // rows are copied one by one.
  for (std::uint32_t y = 0; y < image.height; ++y)
    std::memcpy(image.rgba.data() + std::size_t{y} * image.width * 4, pixels + std::size_t(y) * stride,
                std::size_t{image.width} * 4);
  return image;
}

std::optional<fw::Image> scale_image(const fw::Image& image, std::uint32_t width, std::uint32_t height) {
  // The pixbuf borrows the image's bytes without copying or freeing them, so image must stay alive
  // and unchanged until scaling is done.
  PixbufPtr source(gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                            static_cast<int>(image.width), static_cast<int>(image.height),
                                            static_cast<int>(image.width * 4), nullptr, nullptr));
  if (!source) return std::nullopt;
  PixbufPtr scaled(gdk_pixbuf_scale_simple(source.get(), static_cast<int>(width), static_cast<int>(height),
                                           GDK_INTERP_BILINEAR));
  if (!scaled) return std::nullopt;
  fw::Image out;
  out.width = width;
  out.height = height;
  out.rgba.resize(std::size_t{width} * height * 4);
  const int stride = gdk_pixbuf_get_rowstride(scaled.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(scaled.get());
  // The scaled pixbuf has its own stride, so padding is again dropped row by row.
  for (std::uint32_t y = 0; y < height; ++y)
    std::memcpy(out.rgba.data() + std::size_t{y} * width * 4, pixels + std::size_t(y) * stride,
                std::size_t{width} * 4);
  return out;
}

}  // namespace velmio_desktop
