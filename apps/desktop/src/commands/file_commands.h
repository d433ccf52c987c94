#pragma once
// The downloaded-file commands: store_downloaded_file, cached_file_exists,
// read_downloaded_file, open_downloaded_file, save_downloaded_file and
// reveal_downloaded_file.
#include <memory>

#include "commands/command_bodies.h"
#include "file_actions/file_platform.h"

namespace velmio_desktop {

void register_file_commands(CommandBodies& bodies);
void register_file_commands(CommandBodies& bodies, const std::shared_ptr<FilePlatform>& platform);

}  // namespace velmio_desktop
