/*
 * Compares the authority built by command_authority() with the tables in commands_table.h. The
 * tests read the tables in both directions: a listed command must be admitted from its windows and
 * refused elsewhere, and a granted name must stand in a table. Other tests spell out the expected
 * answer for chosen commands, so an edit that changes table and authority alike can still fail
 * here. Access questions go through fw::check_command on one shared authority object.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "context/permissions.h"
#include "framework/acl.h"
#include "velmio/commands_table.h"

namespace {

using velmio_desktop::command_authority;

// Built on the first call and kept for the whole run, so references the tests take into it stay
// valid.
const fw::CommandAuthority& authority() {
  static const fw::CommandAuthority a = command_authority();
  return a;
}

// The one label fills both label parameters of check_command. An empty result means refused, and
// the grants in a filled one are dropped here. A test must pass local = false to ask as a
// non-local caller.
bool admitted(std::string_view command, std::string_view window, bool local = true) {
  return fw::check_command(authority(), command, window, window, local).has_value();
}

constexpr std::string_view kMain = "main";
constexpr std::string_view kNotifications = "message-notifications";

// Takes any range whose elements compare with a string_view; an empty range gives false.
template <typename Windows>
bool names(const Windows& windows, std::string_view window) {
  return std::find(windows.begin(), windows.end(), window) != windows.end();
}

TEST(PermissionTable, EveryCommandIsReachableFromExactlyTheWindowsTheTableNames) {
  // Generic in the list type, so command specs and framework grants go through the same checks.
  auto check = [](std::string_view name, const auto& windows) {
    SCOPED_TRACE(std::string(name));
    // With an empty list the last loop below would pass without checking anything.
    EXPECT_FALSE(windows.empty());
    // "other" stands for a window besides the two known ones: it must be refused unless the table
    // names it.
    for (std::string_view window : {kMain, kNotifications, std::string_view("other")})
      EXPECT_EQ(admitted(name, window), names(windows, window)) << window;
    // The windows that are admitted locally must be refused when the same call is not local.
    for (std::string_view window : windows) EXPECT_FALSE(admitted(name, window, /*local=*/false)) << window;
  };
  for (const auto& spec : velmio_desktop::commands::kCommands) check(spec.name, spec.windows);
  for (const auto& grant : velmio_desktop::commands::kFrameworkGrants) check(grant.name, grant.windows);
}

TEST(PermissionTable, GrantsOnlyWhatTheTableNamesAsPlainLocalLabels) {
  const auto& a = authority();
  EXPECT_TRUE(a.app_acl_present);
  EXPECT_TRUE(a.denied.empty());
  // Both tables go into one set, since the authority keeps shell and framework commands together
  // under allowed.
  std::set<std::string_view> table;
  for (const auto& spec : velmio_desktop::commands::kCommands) table.insert(spec.name);
  for (const auto& grant : velmio_desktop::commands::kFrameworkGrants) table.insert(grant.name);
  for (const auto& [name, grants] : a.allowed) {
    EXPECT_TRUE(table.count(name)) << name << " is granted but not in the command table";
    for (const auto& g : grants) {
      EXPECT_TRUE(g.local) << name;
      EXPECT_FALSE(g.scope.has_value()) << name;
      EXPECT_TRUE(g.webviews.empty()) << name;
      // npos means that neither character occurs, so the label is a literal name and not a
      // pattern.
      for (const auto& window : g.windows) EXPECT_EQ(window.find_first_of("*?"), std::string::npos) << name;
    }
  }
}

// The expected windows are written out here and not read from the table, so moving a card command
// to another window fails this test.
TEST(PermissionTable, NotificationCardsAreServedToTheCardWindowOnly) {
  for (std::string_view card : {"dismiss_message_notification", "message_notifications",
                                "open_message_notification", "set_notification_hovered"}) {
    EXPECT_FALSE(admitted(card, kMain)) << card;
    EXPECT_TRUE(admitted(card, kNotifications)) << card;
  }
  // Shows the split from the other side: main has commands of its own that the card window is
  // refused.
  EXPECT_TRUE(admitted("get_device_name", kMain));
  EXPECT_FALSE(admitted("cache_messages", kNotifications));
}

TEST(PermissionTable, FrameworkCommandsGrantedAndRefused) {
  struct Case {
    std::string_view command;
    // Expected answers for kMain and kNotifications, in that order.
    bool main, notifications;
  };
  for (const auto& c : std::vector<Case>{
           {"plugin:event|listen", true, true},
           {"plugin:event|unlisten", true, true},
           {"plugin:event|emit", false, false},
           {"plugin:event|emit_to", false, false},
           {"plugin:window|close", true, false},
           {"plugin:window|is_focused", true, false},
           {"plugin:window|minimize", true, false},
           {"plugin:window|start_dragging", true, false},
           {"plugin:window|toggle_maximize", true, false},
           {"plugin:window|maximize", false, false},
           {"plugin:window|internal_toggle_maximize", false, false},
           {"plugin:window|set_title", false, false},
           {"plugin:window|show", false, false},
           {"plugin:dialog|message", false, false},
           {"plugin:dialog|confirm", false, false},
           {"plugin:opener|open_url", false, false},
           {"plugin:app|version", false, false},
           {"plugin:path|join", false, false},
           {"plugin:tray|new", false, false},
       }) {
    EXPECT_EQ(admitted(c.command, kMain), c.main) << c.command;
    EXPECT_EQ(admitted(c.command, kNotifications), c.notifications) << c.command;
  }
}

// Near misses in case, spacing, separator and length. Both windows are asked, so a refusal cannot
// be due to the window alone.
TEST(PermissionTable, NamesMustMatchExactly) {
  for (std::string_view name : {"", "Cache_messages", "CACHE_MESSAGES", "cache_messages ", " cache_messages",
                                "cache-messages", "cache_message", "unknown_command", "Plugin:event|listen",
                                "plugin:event|LISTEN", "plugin:event|listen ", "plugin:event:listen",
                                "event|listen", "__app-acl__", "allow-cache-messages"}) {
    EXPECT_FALSE(admitted(name, kMain)) << '"' << name << '"';
    EXPECT_FALSE(admitted(name, kNotifications)) << '"' << name << '"';
  }
}

TEST(PermissionTable, OtherOriginsAndOtherLabelsGetNothing) {
  // Walks what is granted, so a newly granted command is covered without touching this test.
  for (const auto& [name, grants] : authority().allowed) {
    EXPECT_FALSE(admitted(name, kMain, false)) << name;
    EXPECT_FALSE(admitted(name, kNotifications, false)) << name;
    // "Main" differs in case, "main " by a space, "mai" is a prefix, "message-notifications-2" an
    // extension, and "*" would match if labels were read as patterns.
    for (std::string_view label : {"", "third", "Main", "main ", "message-notifications-2", "mai", "*"})
      EXPECT_FALSE(admitted(name, label)) << name << " / " << label;
  }
}

TEST(PermissionTable, AdmittedCallsCarryTheirGrant) {
  auto grants = fw::check_command(authority(), "plugin:event|listen", kNotifications, kNotifications, true);
  ASSERT_TRUE(grants);
  // main may listen too, yet the result holds one grant naming just the asking window, so main is
  // covered by a separate grant.
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ(grants->front().windows, std::vector<std::string>{"message-notifications"});
  EXPECT_EQ(fw::not_allowed_text("plugin:window|show"), "Command plugin:window|show not allowed by ACL");
}

}  // namespace
