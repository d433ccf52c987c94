#pragma once
// The desktop facilities behind the file and clipboard commands: the
// clipboard (text and file lists) and the content type of a file. Opening,
// revealing and the save dialog come from the application handle's opener
// and dialogs. Every call is made on the UI thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmio_desktop {

enum class ClipboardOutcome {
  Ok,
  Unavailable,  // no clipboard to talk to (no display)
  Failed,       // the clipboard was there but the read or write did not work
};

template <typename T>
struct ClipboardRead {
  ClipboardOutcome outcome = ClipboardOutcome::Ok;
  std::optional<T> value;  // nothing: the clipboard holds no content of this kind
};

class FilePlatform {
 public:
  virtual ~FilePlatform() = default;

  // Reads answer through `done`, later, from the main loop (or at once).
  virtual void read_clipboard_text(std::function<void(ClipboardRead<std::string>)> done) = 0;
  // The clipboard's file list as entry texts (URIs or paths), in order.
  virtual void read_clipboard_files(std::function<void(ClipboardRead<std::vector<std::string>>)> done) = 0;

  // The whole text, NUL characters included.
  virtual ClipboardOutcome write_clipboard_text(const std::string& text) = 0;
  virtual ClipboardOutcome write_clipboard_files(const std::vector<std::filesystem::path>& files) = 0;

  // The content types a file may be taken for by the desktop: the type
  // sniffed from its content and name, and the type its name alone suggests.
  virtual std::vector<std::string> content_types(const std::filesystem::path& file) = 0;
};

// True when a content type names something that runs when opened: programs,
// scripts, desktop entries, installers run as programs.
bool content_type_can_execute(const std::string& content_type);

// The GTK/GIO implementation (one per process, created on first use).
std::shared_ptr<FilePlatform> desktop_file_platform();

}  // namespace velmio_desktop
