#pragma once
// The identity-key file and device-name commands.
#include "main/command_bodies.h"

namespace velmio_desktop {

void register_identity_commands(CommandBodies& bodies);

}  // namespace velmio_desktop
