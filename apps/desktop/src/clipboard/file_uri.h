#pragma once
// The platform's reading of file:// URIs taken from the clipboard, and of
// the file-list formats that carry them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmio_desktop {

// The local path a file:// URI names, with its escapes undone; nothing when
// the URI is malformed or names a file on another machine (a host other
// than "localhost").
std::optional<std::filesystem::path> local_path_of_file_uri(const std::string& uri);

// The entries of an x-special/gnome-copied-files list: a first line "copy"
// or "cut" (a file manager's cut: the files are taken all the same), then
// one URI a line, LF or CRLF; empty lines are skipped.
std::vector<std::string> parse_gnome_copied_files(std::string_view text);

}  // namespace velmio_desktop
