/*
 * Gathers the command bodies of the shell and of the subsystems found at compile time into one map
 * keyed by command name. Each `__has_include` test that succeeds defines a macro, and that macro
 * decides whether the matching register function is called. The same macros fix the answer of
 * all_command_subsystems_present, while commands_without_body compares a finished map with the
 * command table.
 */
#include "main/command_registry.h"

#include "main/dispatcher.h"
#include "velmio/commands_table.h"

#if __has_include("file_actions/file_commands.h")
#include "file_actions/file_commands.h"
#define VELMIO_HAVE_FILE_COMMANDS 1
#endif
#if __has_include("clipboard/clipboard_commands.h")
#include "clipboard/clipboard_commands.h"
#define VELMIO_HAVE_CLIPBOARD_COMMANDS 1
#endif
#if __has_include("lan/lan_commands.h")
#include "lan/lan_commands.h"
#define VELMIO_HAVE_LAN_COMMANDS 1
#endif
#if __has_include("notifications/notification_commands.h")
#include "notifications/notification_commands.h"
#define VELMIO_HAVE_NOTIFICATION_COMMANDS 1
#endif

namespace velmio_desktop {

CommandBodies command_bodies() {
  CommandBodies bodies;
  register_shell_commands(bodies);
#ifdef VELMIO_HAVE_FILE_COMMANDS
  register_file_commands(bodies);
#endif
#ifdef VELMIO_HAVE_CLIPBOARD_COMMANDS
  register_clipboard_commands(bodies);
#endif
#ifdef VELMIO_HAVE_NOTIFICATION_COMMANDS
  register_notification_commands(bodies);
#endif
#ifdef VELMIO_HAVE_LAN_COMMANDS
  register_lan_commands(bodies);
#endif
  return bodies;
}

bool all_command_subsystems_present() {
#if defined(VELMIO_HAVE_FILE_COMMANDS) && defined(VELMIO_HAVE_CLIPBOARD_COMMANDS) && \
    defined(VELMIO_HAVE_NOTIFICATION_COMMANDS) && defined(VELMIO_HAVE_LAN_COMMANDS)
  return true;
#else
  return false;
#endif
}

std::vector<std::string_view> commands_without_body(const CommandBodies& bodies) {
  std::vector<std::string_view> missing;
  // Walks the table, not the map, so the result keeps table order, and a body whose name is not in
  // the table goes unreported.
  for (const auto& spec : commands::kCommands)
    if (bodies.find(spec.name) == bodies.end()) missing.push_back(spec.name);
  return missing;
}

}  // namespace velmio_desktop
