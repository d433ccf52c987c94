/*
 * Puts an application's icon and menu in the desktop tray by exporting two D-Bus objects on the
 * session bus, one for the item and one for its menu. create_status_notifier_tray fills a shared
 * state, exports both objects, claims a bus name and then watches for the watcher service, whose
 * appearance sets off the registration and the question whether a host exists. Hosts read
 * properties and call methods, which the vtable functions answer from the configuration in that
 * state; clicks are answered first and then passed to the UI thread. The watcher's replies arrive
 * asynchronously and set the two flags that shown() combines.
 */
#include "gtk/sni_tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The interfaces the tray exports (gtk/dbus/*.xml, built in).
#include "framework/dbus_interfaces.h"

namespace fw::gtk {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

constexpr guint32 kMenuVersion = 3;
// Nothing here changes the menu once the tray is made, so each GetLayout reply carries the same
// revision.
constexpr guint32 kLayoutRevision = 1;

// Shared by all trays of the process, so that two of them, even when made on different threads,
// ask for different bus names. It only counts up: a number is not used again after its tray is
// gone.
std::atomic<unsigned> g_item_counter{0};

// dbusmenu labels treat "_" as the mnemonic mark: keep ours literal.
std::string menu_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A doubled mark stands for one literal underscore: "save_as" goes out as "save__as" and is
    // shown as "save_as".
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// What the D-Bus callbacks reach. Owned by the tray; the object
// registrations hold a plain pointer and are removed before it goes.
struct SniState {
  // Borrowed from the caller of create_status_notifier_tray, so the application handle must
  // outlive the tray.
  AppHandle* app = nullptr;
  TrayConfig config;
  // Holds the reference that g_bus_get_sync returned; the tray's destructor gives it back.
  GDBusConnection* bus = nullptr;
  // Stays empty until the bus has granted a name. The naming loop and the destructor both take
  // empty to mean that no name is held.
  std::string bus_name;
  // In this and the next three ids, 0 means not made, so the destructor can clean up after a
  // creation that stopped halfway.
  guint item_registration = 0;
  guint menu_registration = 0;
  guint watcher_watch = 0;
  guint host_signals = 0;
  bool registered = false;    // the watcher took the item
  bool host_present = false;  // the watcher reports a host that shows items
  // Passed to both asynchronous watcher calls, so that the destructor can end them early.
  GCancellable* cancellable = nullptr;
  // Weak, because a strong pointer to itself would keep the state alive for good. The asynchronous
  // calls copy it to find out later whether the state still exists.
  std::weak_ptr<SniState> self;

  // Runs a callback of the owner on the UI thread, after the D-Bus call
  // that caused it has been answered.
  void post(std::function<void()> callback) {
    // Menu events that need no action arrive here as an empty function, and so does a click when
    // the owner set no handler.
    if (!callback) return;
    // The callback may end the process (the quit item): send the answer out
    // first, or the caller sees the item vanish without a reply.
    if (bus) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    app->run_on_ui_thread(std::move(callback));
  }
};

// Whether the caller asked for the property `name`. A null or empty list asks for all of them, so
// GetLayout with an empty list gets each property, while a list holding just "label" gets that
// one.
bool has_name(GVariant* names, const char* name) {
  if (names == nullptr || g_variant_n_children(names) == 0) return true;
  GVariantIter it;
  const char* n = nullptr;
  g_variant_iter_init(&it, names);
  // "&s" borrows the string from `names`, so there is nothing to free in the loop.
  while (g_variant_iter_next(&it, "&s", &n))
    if (g_strcmp0(n, name) == 0) return true;
  return false;
}

// Properties of menu item `id` (0 is the root), filtered by `names`.
GVariant* item_properties(const SniState& s, gint32 id, GVariant* names) {
  // The result is a floating reference: a caller either puts it into another variant, which takes
  // it over, or sinks and releases it itself.
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    if (has_name(names, "children-display"))
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else {
    // Id 0 is taken by the root, so the entries count from 1: id 1 is menu[0]. Check ids with
    // valid_item first, since at() throws for one that is out of range.
    const auto& item = s.config.menu.at(static_cast<std::size_t>(id - 1));
    if (has_name(names, "type"))
      g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("standard"));
    if (has_name(names, "label"))
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menu_label(item.text).c_str()));
    if (has_name(names, "enabled"))
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    if (has_name(names, "visible"))
      g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

// Ids run from 0 to the menu's size inclusive: with three entries, 0 to 3 are valid and 4 is not.
// The sign is tested first because a negative id would turn into a huge number in the cast.
bool valid_item(const SniState& s, gint32 id) {
  return id >= 0 && static_cast<std::size_t>(id) <= s.config.menu.size();
}

// Builds the (id, properties, children) triple that dbusmenu uses for a layout. Depth 0 leaves the
// children out, a negative depth means no limit, and a positive one counts down: with depth 1 the
// root lists its entries, which are built with depth 0. Just the root has children, so the
// recursion goes one level down at most.
GVariant* layout_node(const SniState& s, gint32 id, gint32 depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    for (std::size_t i = 0; i < s.config.menu.size(); ++i)
      g_variant_builder_add(&children, "v",
                            layout_node(s, static_cast<gint32>(i + 1), depth < 0 ? -1 : depth - 1, names));
  }
  // Passing the builder for "av" ends it and uses it up, so it needs no clearing here.
  return g_variant_new("(i@a{sv}av)", id, item_properties(s, id, names), &children);
}

// Appends one (width, height, bytes) entry. An image without pixels, or whose buffer is shorter
// than four bytes a pixel, adds nothing, which keeps the loop from reading past the end of the
// buffer.
void add_pixmap(GVariantBuilder& pixmaps, const Image& icon) {
  // Widened before the multiplication, so that the product is computed as size_t.
  const std::size_t pixels = static_cast<std::size_t>(icon.width) * icon.height;
  if (pixels > 0 && icon.rgba.size() >= pixels * 4) {
    // RGBA bytes to ARGB32 in network byte order: A, R, G, B.
    std::vector<guint8> argb(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
      // Alpha moves from last to first: the bytes 10, 20, 30, 255 become 255, 10, 20, 30. Written
      // byte by byte, the order does not depend on the machine's endianness.
      argb[i * 4 + 0] = icon.rgba[i * 4 + 3];
      argb[i * 4 + 1] = icon.rgba[i * 4 + 0];
      argb[i * 4 + 2] = icon.rgba[i * 4 + 1];
      argb[i * 4 + 3] = icon.rgba[i * 4 + 2];
    }
    // The array is copied into the variant, so `argb` may go at the end of the block.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&pixmaps, "(ii@ay)", static_cast<gint32>(icon.width),
                          static_cast<gint32>(icon.height), bytes);
  }
}

// The icon and its other sizes, one pixmap a size.
GVariant* icon_pixmaps(const Image& icon, const std::vector<Image>& sizes = {}) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  // The main icon goes first; another image of the same width and height is then left out, so that
  // the host does not get that size twice.
  add_pixmap(pixmaps, icon);
  for (const auto& other : sizes)
    if (other.width != icon.width || other.height != icon.height) add_pixmap(pixmaps, other);
  return g_variant_builder_end(&pixmaps);
}

// GDBus calls this for each property a host reads, for GetAll as well. It must return a new value,
// or null with `error` set.
GVariant* item_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GError** error, gpointer user_data) {
  auto* s = static_cast<SniState*>(user_data);
  std::string p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(s->config.id.c_str());
  if (p == "Title") return g_variant_new_string(s->config.tooltip.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName") return g_variant_new_string("");
  if (p == "IconPixmap") return icon_pixmaps(s->config.icon, s->config.icon_sizes);
  if (p == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", icon_pixmaps(Image{}), s->config.tooltip.c_str(), "");
  // FALSE tells the host that a primary click should call Activate; with TRUE it would be asked to
  // open the menu instead.
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  // Leads the host to the second exported object, from which it fetches the entries over dbusmenu.
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

void item_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant*, GDBusMethodInvocation* invocation, gpointer user_data) {
  auto* s = static_cast<SniState*>(user_data);
  std::string m = method;
  if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu" || m == "Scroll") {
    // Answered before the callback is posted, so that the flush in post() has the reply to send.
    // Returning a value also gives up `invocation`, which must not be used afterwards.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The host shows the menu itself (from the Menu property) on a
    // secondary click; only the primary activation is ours.
    if (m == "Activate") s->post(s->config.on_click);  // copies the callback first
    return;
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                        method);
}

GVariant* menu_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GError** error, gpointer) {
  std::string p = name;
  if (p == "Version") return g_variant_new_uint32(kMenuVersion);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  // With a length of 0 the null pointer is not read; the result is an empty string list.
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// The owner's callback for a menu event, if it has one.
std::function<void()> menu_callback(const SniState& s, gint32 id, const char* event_id) {
  // The root, unknown ids, events other than "clicked" (hovering, opening) and a missing handler
  // all give an empty function, which the callers drop.
  if (id <= 0 || !valid_item(s, id) || g_strcmp0(event_id, "clicked") != 0 || !s.config.on_menu_event)
    return {};
  // Handler and item id are copied into the returned function, so it stays usable on the UI thread
  // even if the tray and its configuration are gone by then.
  auto callback = s.config.on_menu_event;
  std::string item_id = s.config.menu.at(static_cast<std::size_t>(id - 1)).id;
  return [callback, item_id] { callback(item_id); };
}

void return_unknown_item(GDBusMethodInvocation* invocation, gint32 id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "unknown menu item %d", id);
}

// Serves the dbusmenu methods. Each branch answers the invocation exactly once and returns; a
// method that matches none falls through to the error at the end.
void menu_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer user_data) {
  auto* s = static_cast<SniState*>(user_data);
  std::string m = method;
  if (m == "GetLayout") {
    gint32 parent = 0, depth = -1;
    GVariant* names = nullptr;
    // "@as" hands over a reference of our own to `names`, so both ways out of this branch have to
    // release it.
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    if (!valid_item(*s, parent)) {
      g_variant_unref(names);
      return return_unknown_item(invocation, parent);
    }
    GVariant* layout = layout_node(*s, parent, depth, names);
    g_variant_unref(names);
    // g_variant_new takes over the floating `layout`, and the invocation takes over the new tuple:
    // neither is released here.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", kLayoutRevision, layout));
    return;
  }
  if (m == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gsize n = 0;
    // `list` points into the data of `ids`, so `ids` may be released only after the loop below.
    const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    if (n == 0) {
      // No ids: every item.
      for (gint32 id = 0; static_cast<std::size_t>(id) <= s->config.menu.size(); ++id)
        g_variant_builder_add(&out, "(i@a{sv})", id, item_properties(*s, id, names));
    }
    // Unknown ids are skipped without an error: with two entries, a request for 1 and 7 returns
    // the properties of 1 alone.
    for (gsize i = 0; i < n; ++i)
      if (valid_item(*s, list[i]))
        g_variant_builder_add(&out, "(i@a{sv})", list[i], item_properties(*s, list[i], names));
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    return;
  }
  if (m == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    if (!valid_item(*s, id)) return return_unknown_item(invocation, id);
    GVariant* one = g_variant_new_strv(&name, 1);
    // item_properties just reads the list and does not take it over, so the floating reference is
    // sunk here and released after the call.
    g_variant_ref_sink(one);
    GVariant* props = item_properties(*s, id, one);
    g_variant_unref(one);
    // The lookup returns a reference of its own, so `value` outlives `props`, which is released on
    // the next line.
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(g_variant_ref_sink(props));
    // A valid item may still lack the property: "label" exists on entries but not on the root, and
    // "children-display" on the root but not on entries.
    if (value == nullptr) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "menu item %d has no property %s", id, name);
      return;
    }
    // `value` is not floating, so the tuple takes a reference of its own and ours is released
    // below.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
    return;
  }
  if (m == "Event") {
    gint32 id = 0;
    const char* event_id = nullptr;
    // The event's data and timestamp are not used; a null pointer makes g_variant_get skip them.
    g_variant_get(params, "(i&svu)", &id, &event_id, nullptr, nullptr);
    if (!valid_item(*s, id)) return return_unknown_item(invocation, id);
    // Made before the reply is sent, because `event_id` is borrowed from the call's parameters,
    // which may go with the invocation.
    auto callback = menu_callback(*s, id, event_id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    s->post(std::move(callback));
    return;
  }
  if (m == "EventGroup") {
    GVariantIter* it = nullptr;
    g_variant_get(params, "(a(isvu))", &it);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Collected first and run after the reply, so that the whole group gets its answer even if the
    // first callback ends the process.
    std::vector<std::function<void()>> callbacks;
    gint32 id = 0;
    const char* event_id = nullptr;
    GVariant* data = nullptr;
    guint32 ts = 0;
    // Unlike g_variant_iter_loop, this call does not free the previous round's values: `data` is a
    // new reference each time and is released at the end of the round, while `event_id` is merely
    // borrowed.
    while (g_variant_iter_next(it, "(i&svu)", &id, &event_id, &data, &ts)) {
      if (valid_item(*s, id)) {
        if (auto callback = menu_callback(*s, id, event_id)) callbacks.push_back(std::move(callback));
      } else {
        // Unknown ids go back to the host in the reply and do not stop the others: clicks on 1 and
        // 9 in a menu of three run the callback for 1 and return [9].
        g_variant_builder_add(&errors, "i", id);
      }
      g_variant_unref(data);
    }
    g_variant_iter_free(it);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    // A callback may end the tray: run them without touching it again.
    AppHandle* app = s->app;
    // One flush covers the group's single reply; post() is not used here because it would read the
    // state again for each callback.
    if (!callbacks.empty()) g_dbus_connection_flush_sync(s->bus, nullptr, nullptr);
    for (auto& callback : callbacks) app->run_on_ui_thread(std::move(callback));
    return;
  }
  if (m == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    if (!valid_item(*s, id)) return return_unknown_item(invocation, id);
    // FALSE says that the host need not fetch the layout again before showing it, as the menu
    // stays the same.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    return;
  }
  if (m == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(params, "(@ai)", &ids);
    GVariantBuilder updates, errors;
    // Stays empty, for the same reason that AboutToShow answers FALSE; just the unknown ids are
    // reported.
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gsize n = 0;
    const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    for (gsize i = 0; i < n; ++i)
      if (!valid_item(*s, list[i])) g_variant_builder_add(&errors, "i", list[i]);
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(@ai@ai)", g_variant_builder_end(&updates), g_variant_builder_end(&errors)));
    return;
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                        method);
}

// The null slot is the property setter: what both objects export can be read but not written.
const GDBusInterfaceVTable kItemVTable = {item_method_call, item_get_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {menu_method_call, menu_get_property, nullptr, {}};

void register_with_watcher(SniState* s) {
  // The watcher answers asynchronously; a refusal leaves the item on the
  // bus, and a watcher that appears later is told again. The answer may
  // come after the tray is gone: it holds only a weak reference.
  auto* weak = new std::weak_ptr<SniState>(s->self);
  g_dbus_connection_call(
      s->bus, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
      g_variant_new("(s)", s->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, s->cancellable,
      [](GObject* source, GAsyncResult* result, gpointer user_data) {
        std::unique_ptr<std::weak_ptr<SniState>> weak(static_cast<std::weak_ptr<SniState>*>(user_data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // A refusal, a timeout and a cancelled call all end here, with `registered` left as it
        // was.
        if (reply == nullptr) {
          g_error_free(error);
          return;
        }
        g_variant_unref(reply);
        // lock() gives null once the tray is gone, and the answer is then dropped.
        if (auto state = weak->lock()) state->registered = true;
      },
      weak);
}

// Asks the watcher whether a host is registered (its answer may come after
// the tray is gone: it holds only a weak reference).
void query_host(SniState* s) {
  auto* weak = new std::weak_ptr<SniState>(s->self);
  g_dbus_connection_call(
      s->bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, s->cancellable,
      [](GObject* source, GAsyncResult* result, gpointer user_data) {
        std::unique_ptr<std::weak_ptr<SniState>> weak(static_cast<std::weak_ptr<SniState>*>(user_data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        bool present = false;
        if (reply != nullptr) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          // The "(v)" reply type does not say what the variant holds, so its type is checked
          // before it is read as a boolean. Anything else counts as no host.
          present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        } else {
          g_error_free(error);
        }
        // A failed query stores false too, so an old true does not survive it.
        if (auto state = weak->lock()) state->host_present = present;
      },
      weak);
}

// StatusNotifierHostRegistered / StatusNotifierHostUnregistered.
void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                       GVariant*, gpointer user_data) {
  // Both signals share this prefix. Neither sets the flag directly: when one host leaves, another
  // may remain, so the watcher is asked afresh.
  if (g_str_has_prefix(signal, "StatusNotifierHost")) query_host(static_cast<SniState*>(user_data));
}

// Runs for each new owner of the watcher's name. A restarted watcher does not know the item, hence
// the new registration. The two calls do not wait for each other, and their replies may come in
// either order, as each sets its own flag.
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer user_data) {
  auto* s = static_cast<SniState*>(user_data);
  register_with_watcher(s);
  query_host(s);
}

// Also runs at the start when no watcher is on the bus. The registration went with the watcher, so
// shown() is false until a new one has answered both calls.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer user_data) {
  auto* s = static_cast<SniState*>(user_data);
  s->registered = false;
  s->host_present = false;
}

// Owns the state: apart from short locks in reply callbacks, this is its one strong reference. The
// destructor must therefore remove whatever holds the plain SniState pointer before the member
// goes.
class SniTray : public Tray {
 public:
  explicit SniTray(std::shared_ptr<SniState> state) : s_(std::move(state)) {}
  ~SniTray() override {
    g_cancellable_cancel(s_->cancellable);
    if (s_->host_signals != 0) g_dbus_connection_signal_unsubscribe(s_->bus, s_->host_signals);
    if (s_->watcher_watch != 0) g_bus_unwatch_name(s_->watcher_watch);
    if (s_->item_registration != 0) g_dbus_connection_unregister_object(s_->bus, s_->item_registration);
    if (s_->menu_registration != 0) g_dbus_connection_unregister_object(s_->bus, s_->menu_registration);
    // The name is empty if creation failed before one was granted. It has to be released
    // explicitly because the session bus connection is shared within the process and may live on
    // after the tray.
    if (!s_->bus_name.empty() && !g_dbus_connection_is_closed(s_->bus)) {
      g_dbus_connection_call(s_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "ReleaseName", g_variant_new("(s)", s_->bus_name.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    g_object_unref(s_->cancellable);
    // Last, since the calls above still need the connection.
    g_object_unref(s_->bus);
  }
  const std::string& id() const override { return s_->config.id; }
  // Both are needed: a watcher may accept the item while no host is there to draw it.
  bool shown() const override { return s_->registered && s_->host_present; }

 private:
  std::shared_ptr<SniState> s_;
};

// The tray of a session without a bus: nothing can show it.
class HostlessTray : public Tray {
 public:
  explicit HostlessTray(std::string id) : id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  bool shown() const override { return false; }

 private:
  std::string id_;
};

// Copies the message and frees the error, so the pointer must not be used afterwards. A null error
// gives a general text.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

base::Result<guint> register_object(GDBusConnection* bus, const char* path, const char* xml,
                                    const GDBusInterfaceVTable& vt, SniState* s) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
  if (node == nullptr) return base::err("tray interface description: " + take_error(error));
  // The connection keeps its own reference to the interface description, so the parsed node can be
  // released right away. Just the first interface in the XML is exported. No destroy function is
  // given for `s`, as the tray owns it.
  guint id = g_dbus_connection_register_object(bus, path, node->interfaces[0], &vt, s, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (id == 0) return base::err("cannot export the tray on the session bus: " + take_error(error));
  return id;
}

}  // namespace

base::Result<std::shared_ptr<Tray>> create_status_notifier_tray(TrayConfig config, AppHandle& app) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    // A session without a bus is a desktop without a tray host: the
    // application runs, and closing its window quits.
    std::fprintf(stderr, "no D-Bus session bus (%s): running without a tray icon\n",
                 take_error(error).c_str());
    std::fflush(stderr);
    return std::shared_ptr<Tray>(std::make_shared<HostlessTray>(std::move(config.id)));
  }

  auto state = std::make_shared<SniState>();
  // Can be set only now, once a shared_ptr owns the state.
  state->self = state;
  state->app = &app;
  state->config = std::move(config);
  state->bus = bus;
  state->cancellable = g_cancellable_new();
  // Taken before the move below leaves `state` empty.
  SniState* s = state.get();
  // From here on the tray's destructor releases what was made.
  auto tray = std::make_shared<SniTray>(std::move(state));

  // Both objects are exported before the name is claimed and the watcher told, so that a host that
  // reacts at once finds them in place.
  auto item = register_object(bus, kItemPath, dbus::kStatusNotifierItem.data(), kItemVTable, s);
  if (!item) return base::err(item.error());
  s->item_registration = *item;
  auto menu = register_object(bus, kMenuPath, dbus::kDbusMenu.data(), kMenuVTable, s);
  if (!menu) return base::err(menu.error());
  s->menu_registration = *menu;

  // A well-known name per item, as hosts expect: org.kde.StatusNotifierItem-<pid>-<n>.
  for (int attempt = 0; attempt < 16 && s->bus_name.empty(); ++attempt) {
    // In process 4321 the first tray asks for org.kde.StatusNotifierItem-4321-1. If that name is
    // taken, the next round asks for the one ending in -2, for up to 16 rounds.
    std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                       std::to_string(g_item_counter.fetch_add(1) + 1);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // A failed call ends the creation at once; only a name that is already taken leads to another
    // round.
    if (reply == nullptr) return base::err("cannot name the tray on the session bus: " + take_error(error));
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    if (code == 1 /* PRIMARY_OWNER */) s->bus_name = name;
  }
  if (s->bus_name.empty()) return base::err("cannot name the tray on the session bus: every name is taken");

  // A host that comes or goes later is announced by the watcher.
  s->host_signals =
      g_dbus_connection_signal_subscribe(bus, kWatcherName, kWatcherInterface, nullptr, kWatcherPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, s, nullptr);
  // Registers now if a watcher runs, and again whenever one appears.
  s->watcher_watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    on_watcher_appeared, on_watcher_vanished, s, nullptr);
  // The watcher has not answered yet: shown() stays false until the main loop has delivered both
  // replies.
  return std::shared_ptr<Tray>(tray);
}

}  // namespace fw::gtk
