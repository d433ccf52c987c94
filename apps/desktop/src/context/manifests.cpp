/*
 * Builds the permission catalogue in memory from literal command lists and the shared command
 * table. Each facility function starts from facility(), which turns every listed command into an
 * allow and a deny permission, and then names the permissions that make up its default set.
 * permission_catalogue() joins the shell's manifest, the core entry and the framework manifests
 * into one map keyed by manifest name. The sets refer to permissions and to other manifests by
 * plain strings that nothing here checks, so a renamed command or key has to be changed in each
 * place that spells it.
 */
#include "context/manifests.h"

#include <initializer_list>

#include "velmio/commands_table.h"

namespace velmio_desktop {
namespace {

// Works on a copy, so the caller's text stays as it is: get_all_windows gives get-all-windows, and
// a name without an underscore, such as emit, comes back unchanged.
std::string dashed(std::string_view command) {
  std::string out(command);
  for (auto& c : out)
    if (c == '_') c = '-';
  return out;
}

// The identifiers carry dashes while the command lists keep the raw name: set_icon is filed under
// allow-set-icon and deny-set-icon, and both list set_icon. Adding the same command twice changes
// nothing, because emplace leaves an existing entry alone.
void add_rule_pair(Manifest& m, std::string_view command) {
  Permission allow;
  allow.identifier = allow_identifier(command);
  allow.commands_allow = {std::string(command)};
  Permission deny;
  deny.identifier = deny_identifier(command);
  deny.commands_deny = {std::string(command)};
  // The key is copied from the identifier before the permission is moved into the value, since a
  // pair builds its first member first; the stored permission therefore keeps its identifier too.
  m.permissions.emplace(allow.identifier, std::move(allow));
  m.permissions.emplace(deny.identifier, std::move(deny));
}

// The members are stored in the order given and are not looked up, so a misspelt identifier would
// enter the set without any error here.
PermissionSet default_set(std::vector<std::string> members) {
  return PermissionSet{"default", "", std::move(members)};
}

// "allow-…" of each command, in the order given.
std::vector<std::string> allows(std::initializer_list<std::string_view> commands) {
  // Only spells identifiers and adds no permission. A command named here must also be in the
  // facility's own list, or the default set would point at a permission the manifest lacks.
  std::vector<std::string> out;
  for (auto c : commands) out.push_back(allow_identifier(c));
  return out;
}

// Every allow permission of the manifest, in map order.
std::vector<std::string> every_allow(const Manifest& m) {
  // Deny permissions drop out because their commands_allow is empty, not because of their prefix.
  // A permission that carries only a scope drops out the same way.
  std::vector<std::string> out;
  for (const auto& [id, p] : m.permissions)
    if (!p.commands_allow.empty()) out.push_back(id);
  return out;
}

// Leaves default_permission unset. The callers fill it in afterwards, because every_allow() can
// only read a permission map that is already complete.
Manifest facility(std::initializer_list<std::string_view> commands) {
  Manifest m;
  for (auto c : commands) add_rule_pair(m, c);
  return m;
}

// Half of the sixteen commands are in the default set: the queries and the listener pair. Commands
// that act on the application, such as exit or remove_data_store, need a grant of their own, and
// so does default_window_icon.
Manifest app_facility() {
  Manifest m = facility({"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
                         "fetch_data_store_identifiers", "framework_version", "identifier", "name",
                         "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
                         "set_dock_visibility", "supports_multiple_windows", "version"});
  m.default_permission =
      default_set(allows({"version", "name", "framework_version", "identifier", "bundle_type",
                          "register_listener", "remove_listener", "supports_multiple_windows"}));
  return m;
}

// All four commands are in the default set. They are spelled out because the set keeps its own
// order, listen first, where every_allow() would put emit first.
Manifest event_facility() {
  Manifest m = facility({"emit", "emit_to", "listen", "unlisten"});
  m.default_permission = default_set(allows({"listen", "unlisten", "emit", "emit_to"}));
  return m;
}

// The default set covers all five commands, again in an order of its own that starts with new
// instead of the map's from_bytes.
Manifest image_facility() {
  Manifest m = facility({"from_bytes", "from_path", "new", "rgba", "size"});
  m.default_permission = default_set(allows({"new", "from_bytes", "from_path", "rgba", "size"}));
  return m;
}

// The default set is derived from the permission map, so a command added to this list is granted
// by default as well, with no second place to edit.
Manifest menu_facility() {
  Manifest m = facility({"append",
                         "create_default",
                         "get",
                         "insert",
                         "is_checked",
                         "is_enabled",
                         "items",
                         "new",
                         "popup",
                         "prepend",
                         "remove",
                         "remove_at",
                         "set_accelerator",
                         "set_as_app_menu",
                         "set_as_help_menu_for_nsapp",
                         "set_as_window_menu",
                         "set_as_windows_menu_for_nsapp",
                         "set_checked",
                         "set_enabled",
                         "set_icon",
                         "set_text",
                         "text"});
  m.default_permission = default_set(every_allow(m));
  return m;
}

// Every path command is in the default set, in identifier order, so the order of this list has no
// effect on the result.
Manifest path_facility() {
  Manifest m = facility(
      {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
  m.default_permission = default_set(every_allow(m));
  return m;
}

// The one command is also the whole default set; a second one would have to be added to both lists
// to be granted by default.
Manifest resources_facility() {
  Manifest m = facility({"close"});
  m.default_permission = default_set(allows({"close"}));
  return m;
}

// As with the menu, the default set takes in every command, including those that create, change or
// remove a tray icon.
Manifest tray_facility() {
  Manifest m = facility({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                         "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                         "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
  m.default_permission = default_set(every_allow(m));
  return m;
}

// Four of the eighteen commands are in the default set: three queries and
// internal_toggle_devtools. Creating, moving, closing or printing a webview takes an explicit
// grant.
Manifest webview_facility() {
  Manifest m = facility({"clear_all_browsing_data", "create_webview", "create_webview_window",
                         "get_all_webviews", "internal_toggle_devtools", "print", "reparent",
                         "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
                         "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
                         "webview_hide", "webview_position", "webview_show", "webview_size"});
  m.default_permission = default_set(
      allows({"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}));
  return m;
}

// The default set holds the queries and a single command that changes a window,
// internal_toggle_maximize. The similarly named toggle_maximize is left out, as are the setters,
// so a new command stays outside the default until it is named in the second list too.
Manifest window_facility() {
  Manifest m = facility({"activity_name",
                         "available_monitors",
                         "center",
                         "close",
                         "create",
                         "current_monitor",
                         "cursor_position",
                         "destroy",
                         "get_all_windows",
                         "hide",
                         "inner_position",
                         "inner_size",
                         "internal_toggle_maximize",
                         "is_always_on_top",
                         "is_closable",
                         "is_decorated",
                         "is_enabled",
                         "is_focused",
                         "is_fullscreen",
                         "is_maximizable",
                         "is_maximized",
                         "is_minimizable",
                         "is_minimized",
                         "is_resizable",
                         "is_visible",
                         "maximize",
                         "minimize",
                         "monitor_from_point",
                         "outer_position",
                         "outer_size",
                         "primary_monitor",
                         "request_user_attention",
                         "scale_factor",
                         "scene_identifier",
                         "set_always_on_bottom",
                         "set_always_on_top",
                         "set_background_color",
                         "set_badge_count",
                         "set_badge_label",
                         "set_closable",
                         "set_content_protected",
                         "set_cursor_grab",
                         "set_cursor_icon",
                         "set_cursor_position",
                         "set_cursor_visible",
                         "set_decorations",
                         "set_effects",
                         "set_enabled",
                         "set_focus",
                         "set_focusable",
                         "set_fullscreen",
                         "set_fullscreen_on_monitor",
                         "set_icon",
                         "set_ignore_cursor_events",
                         "set_max_size",
                         "set_maximizable",
                         "set_min_size",
                         "set_minimizable",
                         "set_overlay_icon",
                         "set_position",
                         "set_progress_bar",
                         "set_resizable",
                         "set_shadow",
                         "set_simple_fullscreen",
                         "set_size",
                         "set_size_constraints",
                         "set_skip_taskbar",
                         "set_theme",
                         "set_title",
                         "set_title_bar_style",
                         "set_visible_on_all_workspaces",
                         "show",
                         "start_dragging",
                         "start_resize_dragging",
                         "theme",
                         "title",
                         "toggle_maximize",
                         "unmaximize",
                         "unminimize"});
  m.default_permission = default_set(allows({"get_all_windows",    "scale_factor",
                                             "inner_position",     "outer_position",
                                             "inner_size",         "outer_size",
                                             "is_fullscreen",      "is_minimized",
                                             "is_maximized",       "is_focused",
                                             "is_decorated",       "is_resizable",
                                             "is_maximizable",     "is_minimizable",
                                             "is_closable",        "is_visible",
                                             "is_enabled",         "title",
                                             "current_monitor",    "primary_monitor",
                                             "monitor_from_point", "available_monitors",
                                             "cursor_position",    "theme",
                                             "is_always_on_top",   "activity_name",
                                             "scene_identifier",   "internal_toggle_maximize"}));
  return m;
}

Manifest dialog_facility() {
  Manifest m = facility({"message", "open", "save"});
  // `ask` and `confirm` are message dialogs with other buttons: the same command.
  for (std::string_view alias : {"ask", "confirm"}) {
    // The identifier comes from the alias but the rule names message, so allow-ask admits the same
    // command as allow-message, and deny-confirm denies message as a whole, not just the confirm
    // form.
    Permission allow;
    allow.identifier = allow_identifier(alias);
    allow.commands_allow = {"message"};
    Permission deny;
    deny.identifier = deny_identifier(alias);
    deny.commands_deny = {"message"};
    m.permissions.emplace(allow.identifier, std::move(allow));
    m.permissions.emplace(deny.identifier, std::move(deny));
  }
  // The aliases are not needed here: allow-message already covers the command that ask and confirm
  // stand for.
  m.default_permission = default_set(allows({"message", "save", "open"}));
  return m;
}

// Opening a path is the one command kept out of the default set; opening URLs and revealing an
// item are in it.
Manifest opener_facility() {
  Manifest m = facility({"open_path", "open_url", "reveal_item_in_dir"});
  // This permission lists no command, only URL patterns, so it has to be granted beside one that
  // allows a command to have anything to act on.
  Permission urls;
  urls.identifier = "allow-default-urls";
  urls.scope_allow = std::vector<nlohmann::json>{
      {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  m.permissions.emplace(urls.identifier, std::move(urls));
  // Written out by hand because every_allow() would add allow-open-path and skip
  // allow-default-urls, whose commands_allow is empty. The dashed names must match what
  // allow_identifier() makes of the commands above.
  m.default_permission = default_set({"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  return m;
}

}  // namespace

// Turning underscores into dashes cannot be undone with certainty, which is why a permission also
// stores the raw command name instead of leaving readers to recover it from the identifier.
std::string allow_identifier(std::string_view command) { return "allow-" + dashed(command); }
std::string deny_identifier(std::string_view command) { return "deny-" + dashed(command); }

// Sets no default permission, so the shell's commands appear only as single allow and deny
// entries. A command added to the table gets its pair here without further edits.
Manifest app_manifest() {
  Manifest m;
  for (const auto& spec : commands::kCommands) add_rule_pair(m, spec.name);
  return m;
}

Manifest core_manifest() {
  Manifest m;
  // Each name is a manifest key followed by the set's name: core:path:default is the default set
  // of core:path. The keys must match those in framework_manifests(); dialog and opener are not
  // part of core and are absent here.
  m.default_permission = default_set({"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"});
  return m;
}

// The keys are given here, as the facility functions do not know their own. A new core facility
// also needs its line in core_manifest() for its default set to be gathered there.
std::vector<std::pair<std::string, Manifest>> framework_manifests() {
  std::vector<std::pair<std::string, Manifest>> out;
  out.emplace_back("core:app", app_facility());
  out.emplace_back("core:event", event_facility());
  out.emplace_back("core:image", image_facility());
  out.emplace_back("core:menu", menu_facility());
  out.emplace_back("core:path", path_facility());
  out.emplace_back("core:resources", resources_facility());
  out.emplace_back("core:tray", tray_facility());
  out.emplace_back("core:webview", webview_facility());
  out.emplace_back("core:window", window_facility());
  out.emplace_back("dialog", dialog_facility());
  out.emplace_back("opener", opener_facility());
  return out;
}

PermissionCatalogue permission_catalogue() {
  PermissionCatalogue catalogue;
  catalogue.emplace(std::string(kAppManifestKey), app_manifest());
  catalogue.emplace("core", core_manifest());
  // The returned vector lives until the loop ends, so its manifests can be moved out while the
  // keys are copied. The map sorts by key whatever the order of insertion, and a repeated key
  // would keep the first manifest.
  for (auto& [key, manifest] : framework_manifests()) catalogue.emplace(key, std::move(manifest));
  return catalogue;
}

}  // namespace velmio_desktop
