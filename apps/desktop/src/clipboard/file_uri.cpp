/*
 * Splits a copied-files list into its entries, in order and still escaped, with duplicates kept.
 */
#include "clipboard/file_uri.h"

namespace velmio_desktop {

std::vector<std::string> parse_gnome_copied_files(std::string_view text) {
  std::vector<std::string> out;
  bool first = true;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      // Only the first line can be an action word; any other first line is kept as an entry.
      if (line == "copy" || line == "cut") continue;
    }
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

}  // namespace velmio_desktop
