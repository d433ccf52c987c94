#pragma once
// Base64 (the standard alphabet, with padding).
#include <optional>
#include <string>
#include <string_view>

namespace velmio_desktop {

std::string base64_encode(std::string_view bytes);
// Nothing when `text` is empty, not a multiple of four long, or not base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velmio_desktop
