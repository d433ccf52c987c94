#pragma once
// Checks and conversions for the names and ids that the page hands to the
// shell's file commands.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmio_desktop {

inline constexpr std::string_view kInvalidFileNameText = "文件名无效，无法复制此文件";

// The portable file-name rules (no reserved device names, separators,
// wildcards, controls, trailing dot or space) plus this file system's limit
// of 255 bytes; no bidi controls, and at least one character that shows.
// `name` is UTF-8.
base::Status validate_file_name(std::string_view name);

// A user or file id: 1 to 160 bytes of ASCII letters, digits, '-', ':', '_'.
// A valid id is used unchanged as one path component.
bool valid_file_id(std::string_view id);

// A header value usable as file metadata: present and made only of visible
// ASCII and TAB.
std::optional<std::string> metadata_header(const std::optional<std::string>& value);

// Percent-decodes `encoded`; nothing when an escape is malformed or the
// result is not UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view encoded);

// `count` random ASCII letters and digits.
std::string random_name_chars(std::size_t count = 6);

}  // namespace velmio_desktop
