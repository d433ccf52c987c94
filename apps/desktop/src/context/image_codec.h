#pragma once
// The platform's image codec, for the window icon: PNG decoding and scaling.
#include <cstdint>
#include <optional>
#include <span>

#include "framework/config.h"

namespace velmio_desktop {

// The RGBA pixels of a PNG image, or nothing when it cannot be read.
std::optional<fw::Image> decode_png_image(std::span<const std::uint8_t> data);

// `image` scaled to width x height (bilinear), or nothing.
std::optional<fw::Image> scale_image(const fw::Image& image, std::uint32_t width, std::uint32_t height);

}  // namespace velmio_desktop
