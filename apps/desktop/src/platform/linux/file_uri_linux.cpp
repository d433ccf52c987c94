// file:// URIs read with GLib.
#include <glib.h>

#include <string_view>

#include "clipboard/file_uri.h"

namespace velmio_desktop {

std::optional<std::filesystem::path> local_path_of_file_uri(const std::string& uri) {
  gchar* host = nullptr;
  gchar* local = g_filename_from_uri(uri.c_str(), &host, nullptr);
  // Only files of this machine can be read.
  bool remote = host && std::string_view(host) != "localhost";
  g_free(host);
  std::optional<std::filesystem::path> path;
  if (local && !remote) path = std::filesystem::path(local);
  g_free(local);
  return path;
}

}  // namespace velmio_desktop
