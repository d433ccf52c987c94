#include "main/command_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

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

TEST(CommandRegistry, EveryTableCommandHasABody) {
  auto missing = commands_without_body(command_bodies());
  std::string list;
  for (auto name : missing) list.append(" ").append(name);
  EXPECT_TRUE(missing.empty()) << "commands without a body:" << list;
}

}  // namespace
}  // namespace velmio_desktop
