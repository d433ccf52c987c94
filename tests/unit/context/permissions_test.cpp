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

const fw::CommandAuthority& authority() {
  static const fw::CommandAuthority a = command_authority();
  return a;
}

bool admitted(std::string_view command, std::string_view window, bool local = true) {
  return fw::check_command(authority(), command, window, window, local).has_value();
}

constexpr std::string_view kMain = "main";
constexpr std::string_view kNotifications = "message-notifications";

TEST(PermissionTable, FortyFiveNamesFortySevenLocalSingleLabelEntries) {
  const auto& a = authority();
  EXPECT_TRUE(a.app_acl_present);
  EXPECT_TRUE(a.denied.empty());
  EXPECT_EQ(a.allowed.size(), 45u);
  std::size_t entries = 0;
  for (const auto& [name, grants] : a.allowed) {
    for (const auto& g : grants) {
      ++entries;
      EXPECT_TRUE(g.local) << name;
      EXPECT_FALSE(g.scope.has_value()) << name;
      EXPECT_TRUE(g.webviews.empty()) << name;
      ASSERT_EQ(g.windows.size(), 1u) << name;
      EXPECT_TRUE(g.windows[0] == kMain || g.windows[0] == kNotifications) << name;
      EXPECT_EQ(g.windows[0].find_first_of("*?"), std::string::npos);
    }
  }
  EXPECT_EQ(entries, 47u);
  // Framework commands stand between open_message_notification and read_attachment_range.
  std::vector<std::string> names;
  for (const auto& [name, grants] : a.allowed) names.push_back(name);
  auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_EQ(at("plugin:event|listen"), at("open_message_notification") + 1);
  EXPECT_EQ(at("read_attachment_range"), at("plugin:window|toggle_maximize") + 1);
}

TEST(PermissionTable, EveryOwnCommandIsAdmittedForItsWindowOnly) {
  std::size_t main_count = 0, notification_count = 0;
  for (const auto& spec : velmio_desktop::commands::kCommands) {
    ASSERT_EQ(spec.windows.size(), 1u) << spec.name;
    const bool for_main = spec.windows[0] == kMain;
    (for_main ? main_count : notification_count)++;
    EXPECT_EQ(admitted(spec.name, kMain), for_main) << spec.name;
    EXPECT_EQ(admitted(spec.name, kNotifications), !for_main) << spec.name;
    EXPECT_FALSE(admitted(spec.name, "other")) << spec.name;
    EXPECT_FALSE(admitted(spec.name, spec.windows[0], /*local=*/false)) << spec.name;
  }
  EXPECT_EQ(main_count, 34u);
  EXPECT_EQ(notification_count, 4u);
  for (std::string_view card : {"dismiss_message_notification", "message_notifications",
                                "open_message_notification", "set_notification_hovered"}) {
    EXPECT_FALSE(admitted(card, kMain)) << card;
    EXPECT_TRUE(admitted(card, kNotifications)) << card;
  }
  EXPECT_TRUE(admitted("get_device_name", kMain));
  EXPECT_FALSE(admitted("cache_messages", kNotifications));
}

TEST(PermissionTable, FrameworkCommandsGrantedAndRefused) {
  struct Case {
    std::string_view command;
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
  for (const auto& [name, grants] : authority().allowed) {
    EXPECT_FALSE(admitted(name, kMain, false)) << name;
    EXPECT_FALSE(admitted(name, kNotifications, false)) << name;
    for (std::string_view label : {"", "third", "Main", "main ", "message-notifications-2", "mai", "*"})
      EXPECT_FALSE(admitted(name, label)) << name << " / " << label;
  }
}

TEST(PermissionTable, AdmittedCallsCarryTheirGrant) {
  auto grants = fw::check_command(authority(), "plugin:event|listen", kNotifications, kNotifications, true);
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ(grants->front().windows, std::vector<std::string>{"message-notifications"});
  EXPECT_EQ(fw::not_allowed_text("plugin:window|show"), "Command plugin:window|show not allowed by ACL");
}

}  // namespace
