#pragma once
// Gathers the command bodies of every subsystem.
#include <string_view>
#include <vector>

#include "commands/command_bodies.h"

namespace velmio_desktop {

CommandBodies command_bodies();

// Table commands that have no body in `bodies`, in table order.
std::vector<std::string_view> commands_without_body(const CommandBodies& bodies);

}  // namespace velmio_desktop
