/*
 * Builds one map of command bodies from the registration function of each subsystem, and can
 * compare such a map with the command table to list the gaps.
 */
#include "commands/command_registry.h"

#include "commands/cache_commands.h"
#include "commands/clipboard_commands.h"
#include "commands/file_commands.h"
#include "commands/identity_commands.h"
#include "commands/lan_commands.h"
#include "commands/notification_commands.h"
#include "velmio/commands_table.h"

namespace velmio_desktop {

CommandBodies command_bodies() {
  // Bodies are stored by command name, so a later registration of the same name replaces the
  // earlier one.
  CommandBodies bodies;
  register_identity_commands(bodies);
  register_cache_commands(bodies);
  register_file_commands(bodies);
  register_clipboard_commands(bodies);
  register_notification_commands(bodies);
  register_lan_commands(bodies);
  return bodies;
}

std::vector<std::string_view> commands_without_body(const CommandBodies& bodies) {
  // The views refer to the table's names, not to keys of the map.
  std::vector<std::string_view> missing;
  for (const auto& spec : commands::kCommands)
    if (bodies.find(spec.name) == bodies.end()) missing.push_back(spec.name);
  return missing;
}

}  // namespace velmio_desktop
