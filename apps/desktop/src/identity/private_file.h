#pragma once
// Whole small files that only this user may read: read at once, replaced
// durably.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmio_desktop {

// The whole file; nothing when it (or its directory) does not exist.
base::Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

// Writes `content` to `path` with mode 0600 through a temporary file beside
// it ("{stem}.tmp") that is flushed, then renamed over the old file; the
// rename is made durable too. The text of the first failure otherwise.
base::Status replace_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace velmio_desktop
