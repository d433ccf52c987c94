/*
 * Checks that the map from command_bodies() and the table kCommands agree: names in the map are in
 * the table, table names have a body, and the variant form of a body fits the mode of its command.
 * Each test builds its own map, so none depends on another.
 */
#include "commands/command_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "velmio/commands_table.h"

namespace velmio_desktop {
namespace {

TEST(CommandRegistry, ShellCommandsAreRegistered) {
  auto bodies = command_bodies();
  for (const char* name :
       {"load_identity_key", "save_identity_key", "get_device_name", "cache_messages", "cached_messages"})
    EXPECT_TRUE(bodies.count(name)) << name;
}

TEST(CommandRegistry, EveryBodyBelongsToATableCommand) {
  auto bodies = command_bodies();
  for (const auto& [name, body] : bodies) {
    bool in_table = false;
    for (const auto& spec : commands::kCommands) in_table |= spec.name == name;
    EXPECT_TRUE(in_table) << name << " is not in the command table";
  }
}

// The table's mode says where a body runs: one registered by hand in another
// form would run elsewhere than the table says.
TEST(CommandRegistry, EveryBodyHasTheFormOfItsTableMode) {
  auto bodies = command_bodies();
  for (const auto& spec : commands::kCommands) {
    auto found = bodies.find(spec.name);
    // A missing body is passed over here because EveryTableCommandHasABody reports it.
    if (found == bodies.end()) continue;
    const auto& body = found->second;
    switch (spec.mode) {
      case commands::Mode::Sync:
        EXPECT_TRUE(std::holds_alternative<SyncBody>(body)) << spec.name;
        break;
      case commands::Mode::Async:
        // An async command may also hold a SyncBody; what is refused is a DeferredBody, the form
        // kept for Mode::Deferred.
        EXPECT_FALSE(std::holds_alternative<DeferredBody>(body)) << spec.name;
        break;
      case commands::Mode::Deferred:
        EXPECT_TRUE(std::holds_alternative<DeferredBody>(body)) << spec.name;
        break;
    }
  }
}

TEST(CommandRegistry, EveryTableCommandHasABody) {
  auto missing = commands_without_body(command_bodies());
  // Joined into one string so that a single failure names all the missing bodies.
  std::string list;
  for (auto name : missing) list.append(" ").append(name);
  EXPECT_TRUE(missing.empty()) << "commands without a body:" << list;
}

}  // namespace
}  // namespace velmio_desktop
