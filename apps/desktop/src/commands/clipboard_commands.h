#pragma once
// The clipboard commands: clipboard_text, clipboard_files,
// read_attachment_range, release_attachment, copy_text_to_clipboard and
// copy_file_to_clipboard, over the clipboard of `platform`.
#include <memory>

#include "commands/command_bodies.h"
#include "file_actions/file_platform.h"

namespace velmio_desktop {

void register_clipboard_commands(CommandBodies& bodies);
void register_clipboard_commands(CommandBodies& bodies, const std::shared_ptr<FilePlatform>& platform);

}  // namespace velmio_desktop
