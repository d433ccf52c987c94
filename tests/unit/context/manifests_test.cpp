/*
 * Checks the permission manifests: the application's own, built from the command table, the core
 * entry that refers to other default sets, and those of the framework. permission_catalogue()
 * joins them in a map by name, and the tests follow references through it from default sets to
 * permissions and from permissions to commands. Identifiers use dashes and commands use
 * underscores, so both sides are checked separately. Changing a command, a default set or its
 * order has to be matched here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "context/manifests.h"
#include "velmio/commands_table.h"

namespace {

using namespace velmio_desktop;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Follows the iteration order of the map, which is sorted by identifier, so the result can be
// compared directly with another sorted list.
std::vector<std::string> keys(const Manifest& m) {
  std::vector<std::string> out;
  for (const auto& [id, p] : m.permissions) out.push_back(id);
  return out;
}

TEST(AppManifest, OneAllowAndOneDenyPermissionForEachTableCommandAndNothingElse) {
  const Manifest m = app_manifest();
  EXPECT_FALSE(m.default_permission.has_value()) << "nothing is granted without the permission table";
  EXPECT_TRUE(m.permission_sets.empty());
  // A set sorts as the map does and drops duplicates. Comparing the two lists at the end therefore
  // finds extra permissions as well as missing ones.
  std::set<std::string> expected;
  for (const auto& spec : commands::kCommands) {
    const std::string name(spec.name);
    SCOPED_TRACE(name);
    expected.insert(allow_identifier(name));
    expected.insert(deny_identifier(name));
    // Checked with ASSERT because at() below would throw on a missing identifier and end the test
    // without a clear message.
    ASSERT_TRUE(m.permissions.count(allow_identifier(name)));
    ASSERT_TRUE(m.permissions.count(deny_identifier(name)));
    const Permission& allow = m.permissions.at(allow_identifier(name));
    const Permission& deny = m.permissions.at(deny_identifier(name));
    // The command keeps its underscores here; just the identifier is rewritten. An allow
    // permission denies nothing and a deny permission allows nothing, so the pair can't be mixed
    // up.
    EXPECT_EQ(allow.commands_allow, std::vector<std::string>{name});
    EXPECT_TRUE(allow.commands_deny.empty());
    EXPECT_TRUE(deny.commands_allow.empty());
    EXPECT_EQ(deny.commands_deny, std::vector<std::string>{name});
  }
  EXPECT_EQ(keys(m), std::vector<std::string>(expected.begin(), expected.end()));
  for (const auto& [id, p] : m.permissions) {
    // The identifier is stored twice, as the map key and inside the permission, and the two must
    // agree.
    EXPECT_EQ(p.identifier, id);
    EXPECT_FALSE(p.version || p.description || p.scope_allow || p.scope_deny || p.platforms) << id;
  }
}

// The name has two underscores, which shows that replacement doesn't stop at the first. A name
// without one merely gains the prefix.
TEST(IdentifierRule, EveryUnderscoreBecomesADash) {
  EXPECT_EQ(allow_identifier("dismiss_conversation_notifications"),
            "allow-dismiss-conversation-notifications");
  EXPECT_EQ(deny_identifier("dismiss_conversation_notifications"), "deny-dismiss-conversation-notifications");
  EXPECT_EQ(allow_identifier("exit"), "allow-exit");
}

// This manifest defines no permissions itself; its default permission is a list of references to
// other manifests, and their order is part of what is checked.
TEST(CoreEntry, GathersTheNineCoreDefaultSetsInOrder) {
  const Manifest m = core_manifest();
  ASSERT_TRUE(m.default_permission);
  EXPECT_EQ(m.default_permission->identifier, "default");
  EXPECT_EQ(m.default_permission->description, "");
  EXPECT_THAT(m.default_permission->permissions,
              ElementsAre("core:path:default", "core:event:default", "core:window:default",
                          "core:webview:default", "core:app:default", "core:image:default",
                          "core:resources:default", "core:menu:default", "core:tray:default"));
  EXPECT_TRUE(m.permissions.empty());
  EXPECT_TRUE(m.permission_sets.empty());
  EXPECT_FALSE(m.global_scope_schema);
}

// In byte order "_" (0x5F) comes before "c" (0x63), so the application's entry is first. "core"
// precedes "core:app" because a prefix sorts before the longer string.
TEST(Catalogue, ThirteenManifestsInByteOrder) {
  const auto catalogue = permission_catalogue();
  std::vector<std::string> names;
  for (const auto& [key, m] : catalogue) names.push_back(key);
  EXPECT_THAT(names, ElementsAre("__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                                 "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                 "dialog", "opener"));
  // Every reference of the core entry names a default set that exists.
  for (const auto& ref : catalogue.at("core").default_permission->permissions) {
    // Cuts at the last colon, so "core:path:default" gives "core:path". Cutting at the first would
    // leave "core" and test the wrong manifest.
    auto manifest = ref.substr(0, ref.rfind(':'));
    ASSERT_TRUE(catalogue.count(manifest)) << ref;
    EXPECT_TRUE(catalogue.at(manifest).default_permission) << ref;
  }
}

// The checks on commands are conditional because a permission may name no command at all and carry
// just a scope, as allow-default-urls in the opener manifest does.
TEST(FrameworkManifests, PermissionsAreAllowOrDenyAndDefaultSetsNameOwnPermissions) {
  for (const auto& [key, m] : framework_manifests()) {
    SCOPED_TRACE(key);
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.version || p.description || p.platforms);
      if (!p.commands_allow.empty()) {
        EXPECT_TRUE(id.starts_with("allow-") && p.commands_deny.empty()) << id;
        // A command that can be allowed can be denied by the same name.
        EXPECT_TRUE(m.permissions.count("deny-" + id.substr(6))) << id;
      }
      if (!p.commands_deny.empty()) {
        EXPECT_TRUE(id.starts_with("deny-") && p.commands_allow.empty()) << id;
      }
    }
    ASSERT_TRUE(m.default_permission);
    EXPECT_EQ(m.default_permission->identifier, "default");
    EXPECT_FALSE(m.default_permission->permissions.empty());
    for (const auto& member : m.default_permission->permissions) {
      // Members are written without a manifest name and are looked up in the same manifest, so a
      // misspelt one would fail here.
      EXPECT_TRUE(m.permissions.count(member)) << member;
      EXPECT_TRUE(member.starts_with("allow-")) << "a default set only grants: " << member;
    }
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema);
  }
}

TEST(FrameworkManifests, DefaultSetsKeepTheirStoredOrder) {
  auto catalogue = permission_catalogue();
  // Returns a copy of the list, so the results kept in variables below don't depend on the
  // catalogue. An unknown key makes at() throw.
  auto defaults = [&](const std::string& key) { return catalogue.at(key).default_permission->permissions; };
  EXPECT_THAT(defaults("core:event"),
              ElementsAre("allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"));
  EXPECT_THAT(defaults("core:image"),
              ElementsAre("allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"));
  EXPECT_THAT(defaults("core:webview"), ElementsAre("allow-get-all-webviews", "allow-webview-position",
                                                    "allow-webview-size", "allow-internal-toggle-devtools"));
  EXPECT_THAT(defaults("dialog"), ElementsAre("allow-message", "allow-save", "allow-open"));
  EXPECT_THAT(defaults("opener"),
              ElementsAre("allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"));
  auto app = defaults("core:app");
  // The matcher already fixes the full list. The loop after it names the permissions that must
  // stay out, so adding one of them by mistake gives a message that says which.
  EXPECT_THAT(app, ElementsAre("allow-version", "allow-name", "allow-framework-version", "allow-identifier",
                               "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                               "allow-supports-multiple-windows"));
  for (std::string_view left_out :
       {"allow-app-hide", "allow-app-show", "allow-default-window-icon", "allow-exit",
        "allow-fetch-data-store-identifiers", "allow-remove-data-store", "allow-set-app-theme",
        "allow-set-dock-visibility"})
    EXPECT_EQ(std::count(app.begin(), app.end(), left_out), 0) << left_out;

  auto window = defaults("core:window");
  // What the shell grants the main window on its own is not a default.
  for (std::string_view granted :
       {"allow-close", "allow-minimize", "allow-start-dragging", "allow-toggle-maximize"})
    EXPECT_EQ(std::count(window.begin(), window.end(), granted), 0) << granted;
  // Menu, path and tray: every allow permission, in map order.
  for (const char* key : {"core:menu", "core:path", "core:tray"}) {
    // Collected in map order, so comparing with this list checks both that no allow permission is
    // left out and that the default set is sorted.
    std::vector<std::string> allows;
    for (const auto& [id, p] : catalogue.at(key).permissions)
      if (id.starts_with("allow-")) allows.push_back(id);
    EXPECT_THAT(defaults(key), ElementsAreArray(allows)) << key;
  }
}

TEST(FrameworkManifests, DialogAndOpenerExceptions) {
  auto catalogue = permission_catalogue();
  const Manifest& dialog = catalogue.at("dialog");
  // These two permissions have names of their own but refer to the command "message". Allowing or
  // denying either therefore acts on that shared command, and no command called "ask" or "confirm"
  // appears in them.
  for (const char* alias : {"ask", "confirm"}) {
    EXPECT_EQ(dialog.permissions.at(std::string("allow-") + alias).commands_allow,
              std::vector<std::string>{"message"});
    EXPECT_EQ(dialog.permissions.at(std::string("deny-") + alias).commands_deny,
              std::vector<std::string>{"message"});
  }
  const Manifest& opener = catalogue.at("opener");
  // Grants no command by itself; it contributes the URL patterns, and the command comes from
  // another permission such as allow-open-url in the same default set.
  const Permission& urls = opener.permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allow.empty());
  EXPECT_TRUE(urls.commands_deny.empty());
  // Must hold before the optional is dereferenced in the comparison below.
  ASSERT_TRUE(urls.scope_allow);
  // Compared as JSON values, so spacing doesn't matter, but the order of the four patterns does
  // because they form an array.
  EXPECT_EQ(nlohmann::json(*urls.scope_allow),
            nlohmann::json::parse(
                R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_FALSE(urls.scope_deny);
  // An exception to the pairing of allow and deny: with no command to refuse, this permission has
  // no deny counterpart.
  EXPECT_FALSE(opener.permissions.count("deny-default-urls"));
  // The only scoped permission of the whole catalogue.
  int scoped = 0;
  // A permission with both kinds of scope would still count once. A new scoped permission in one
  // of the manifests changes the total and has to be entered here.
  for (const auto& [key, m] : catalogue)
    for (const auto& [id, p] : m.permissions) scoped += (p.scope_allow || p.scope_deny) ? 1 : 0;
  EXPECT_EQ(scoped, 1);
  // Identifiers are unique only within a manifest.
  for (const char* key : {"core:image", "core:menu", "core:tray"})
    EXPECT_TRUE(catalogue.at(key).permissions.count("allow-new")) << key;
  // toggle_maximize and internal_toggle_maximize are separate commands.
  const Manifest& window = catalogue.at("core:window");
  // The two identifiers differ by the part "internal-", and each must lead to its own command.
  // Granting one does not grant the other.
  EXPECT_EQ(window.permissions.at("allow-toggle-maximize").commands_allow,
            std::vector<std::string>{"toggle_maximize"});
  EXPECT_EQ(window.permissions.at("allow-internal-toggle-maximize").commands_allow,
            std::vector<std::string>{"internal_toggle_maximize"});
}

}  // namespace
