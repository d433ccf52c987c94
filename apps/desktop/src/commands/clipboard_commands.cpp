/*
 * Binds each clipboard command to its function in clipboard.h, unpacking the parameters on the
 * way. Bodies that touch the clipboard capture the platform's shared pointer by value, so the
 * registered map keeps it alive.
 */
#include "commands/clipboard_commands.h"

#include <utility>

#include "clipboard/clipboard.h"

namespace velmio_desktop {

// Uses the desktop's own platform; the other overload accepts a different implementation.
void register_clipboard_commands(CommandBodies& bodies) {
  register_clipboard_commands(bodies, desktop_file_platform());
}

void register_clipboard_commands(CommandBodies& bodies, const std::shared_ptr<FilePlatform>& platform) {
  using namespace command_args;
  add<ClipboardText>(bodies, [platform](const auto&, std::shared_ptr<fw::Responder> responder) {
    clipboard_text(*platform, std::move(responder));
  });
  // The files are registered after the call returns, with the registry the
  // body shares.
  add<ClipboardFiles>(bodies, [platform](const auto& p, std::shared_ptr<fw::Responder> responder) {
    // Passes the shared registry itself, not a reference into the call, because p is gone when the
    // platform answers.
    clipboard_files(*platform, p.attachment_handles, std::move(responder));
  });
  // Needs no platform: the bytes come from the registry in the call's parameters.
  add<ReadAttachmentRange>(bodies, [](const auto& p) {
    return read_attachment_range(p.attachment_handles, p.handle, p.start, p.end);
  });
  add<ReleaseAttachment>(bodies,
                         [](const auto& p) { return release_attachment(p.attachment_handles, p.handle); });
  add<CopyTextToClipboard>(bodies,
                           [platform](const auto& p) { return copy_text_to_clipboard(*platform, p.text); });
  add<CopyFileToClipboard>(bodies, [platform](const auto& p) {
    return copy_file_to_clipboard(p.app, *platform, p.body, p.filename);
  });
}

}  // namespace velmio_desktop
