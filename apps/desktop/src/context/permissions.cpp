/*
 * Turns the command table into the authority table, with one grant for each pair of command and
 * window.
 */
#include "context/permissions.h"

#include <string>

#include "velmio/commands_table.h"

namespace velmio_desktop {
namespace {

void grant(fw::PermissionTable& table, std::string_view command, std::string_view window) {
  fw::CommandGrant g;
  g.windows = {std::string(window)};
  g.local = true;
  // The index creates the list on first use, so a command with two windows ends up with two
  // grants.
  table[std::string(command)].push_back(std::move(g));
}

}  // namespace

fw::CommandAuthority command_authority() {
  fw::CommandAuthority authority;
  authority.app_acl_present = true;
  for (const auto& spec : commands::kCommands)
    for (auto window : spec.windows) grant(authority.allowed, spec.name, window);
  for (const auto& fg : commands::kFrameworkGrants)
    for (auto window : fg.windows) grant(authority.allowed, fg.name, window);
  return authority;
}

}  // namespace velmio_desktop
