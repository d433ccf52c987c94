#pragma once
// The platform's reading of file:// URIs taken from the clipboard.
#include <filesystem>
#include <optional>
#include <string>

namespace velmio_desktop {

// The local path a file:// URI names, with its escapes undone; nothing when
// the URI is malformed or names a file on another machine (a host other
// than "localhost").
std::optional<std::filesystem::path> local_path_of_file_uri(const std::string& uri);

}  // namespace velmio_desktop
