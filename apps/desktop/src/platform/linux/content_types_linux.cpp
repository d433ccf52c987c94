#include <gio/gio.h>

#include <array>
#include <string_view>

#include "file_actions/file_platform.h"

namespace velmio_desktop {

bool content_type_can_execute(const std::string& content_type) {
  if (content_type.empty()) return false;
  // g_content_type_can_be_executable() also answers yes for every text file
  // (any of them could be a script), which would refuse plain documents; its
  // executable half is kept here (programs and the scripts that the MIME
  // database files under application/x-executable) and the launchers that
  // run through another program are added.
  static constexpr std::array<std::string_view, 17> kRunnable = {
      "application/x-executable",     "application/x-pie-executable",
      "application/x-sharedlib",      "application/x-desktop",
      "application/x-shellscript",    "application/x-ms-dos-executable",
      "application/x-msdownload",     "application/x-msi",
      "application/x-ms-shortcut",    "application/x-bat",
      "application/x-java-archive",   "application/x-java-jnlp-file",
      "application/vnd.appimage",     "application/x-iso9660-appimage",
      "application/vnd.flatpak",      "application/vnd.flatpak.ref",
      "application/vnd.flatpak.repo",
  };
  for (auto runnable : kRunnable)
    if (g_content_type_is_a(content_type.c_str(), std::string(runnable).c_str())) return true;
  return false;
}

}  // namespace velmio_desktop
