#pragma once
// The identity-key file and device-name commands.
#include "commands/command_bodies.h"

namespace velmio_desktop {

void register_identity_commands(CommandBodies& bodies);

}  // namespace velmio_desktop
