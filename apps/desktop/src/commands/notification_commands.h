#pragma once
// The notification commands: session, cards, hover, privacy, dismiss, open.
#include "commands/command_bodies.h"

namespace velmio_desktop {

void register_notification_commands(CommandBodies& bodies);

}  // namespace velmio_desktop
