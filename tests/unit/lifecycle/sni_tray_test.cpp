// The StatusNotifierItem tray on a private session bus (run under
// dbus-run-session): a stand-in watcher receives the registration, a client
// reads the item and its menu and sends the clicks a panel would send.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/testing/fake_app.h"
#include "gtk/sni_tray.h"

namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Runs the default main context on this thread until `done` holds or the time is up. It returns
// nothing and reports no timeout, so callers check their condition again afterwards. A predicate
// that is always false turns it into a fixed wait, as with the 50 ms ones below.
void spin_until(const std::function<bool()>& done, int timeout_ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // FALSE keeps the iteration from blocking: an idle context would otherwise sleep past the
    // deadline without `done` being looked at again. The 1 ms sleep comes only when nothing was
    // dispatched, so queued events are drained at full speed.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
}

// A private connection to the session bus, apart from the tray's own.
GDBusConnection* new_connection() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  EXPECT_NE(address, nullptr);
  // Connecting by address gives a connection with its own unique name, where g_bus_get_sync would
  // hand out the one shared by the process. The message bus flag makes GDBus introduce itself to
  // the bus, which the bus requires before it routes any other message.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  EXPECT_NE(c, nullptr) << (error ? error->message : "");
  return c;
}

// The outcome of one call: a reply sets `value`, a failure sets `error`, and an unanswered call
// leaves both empty. The destructor drops the reference, so anything borrowed from `value` must be
// copied while the result is alive.
struct CallResult {
  GVariant* value = nullptr;  // owned
  std::string error;
  ~CallResult() {
    if (value) g_variant_unref(value);
  }
};

// Calls a method while the main context keeps running (the tray answers
// from it), and waits for the answer.
std::unique_ptr<CallResult> call(GDBusConnection* c, const std::string& dest, const char* path,
                                 const char* iface, const char* method, GVariant* params) {
  // On the heap, so the address given to the callback stays the same when the pointer is returned
  // to the caller.
  auto result = std::make_unique<CallResult>();
  bool done = false;
  struct Pending {
    CallResult* result;
    bool* done;
  };
  // The call takes over `params` when it is a fresh floating variant, so callers pass
  // g_variant_new results and never release them. No reply type is given, so a reply of any shape
  // is accepted and the caller has to unpack it with the right format.
  g_dbus_connection_call(
      c, dest.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* error = nullptr;
        // An error sent back by the remote method arrives here as well as a transport failure: the
        // finish call returns null and fills `error`. Tests for a refused request therefore only
        // check that the text is not empty.
        p->result->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        if (error) {
          p->result->error = error->message;
          g_error_free(error);
        }
        *p->done = true;
        delete p;
      },
      new Pending{result.get(), &done});
  spin_until([&] { return done; });
  EXPECT_TRUE(done) << method << " got no answer";
  return result;
}

// Get wraps its answer twice, as a tuple holding a variant. Unpacking with "(v)" yields a new
// reference to the inner value, which outlives `r`. A failed call is recorded as a test failure
// and gives nullptr, so callers check before reading.
GVariant* get_property(GDBusConnection* c, const std::string& dest, const char* path, const char* iface,
                       const char* name) {
  auto r = call(c, dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
  EXPECT_EQ(r->error, "") << name;
  if (!r->value) return nullptr;
  GVariant* inner = nullptr;
  g_variant_get(r->value, "(v)", &inner);
  return inner;  // owned by the caller
}

// The stand-in StatusNotifierWatcher: records who registered which item.
class StandInWatcher {
 public:
  // The object is exported before the name is requested. A tray that reacts to the name appearing
  // can then call the registration method at once and find it there.
  StandInWatcher() {
    conn_ = new_connection();
    static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      </interface></node>)";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    // GDBus takes plain function pointers, so the lambda captures nothing and gets the watcher
    // back through the user data given at registration.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          const char* service = nullptr;
          // "&s" borrows the string from `params`; the push_back below copies it before the
          // message is released.
          g_variant_get(params, "(&s)", &service);
          static_cast<StandInWatcher*>(self)->registrations.push_back({sender, service});
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    reg_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                             this, nullptr, nullptr);
    // The registration keeps its own reference to the interface description, so the parsed node
    // can go here.
    g_dbus_node_info_unref(node);
    auto r = call(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
    EXPECT_EQ(r->error, "");
  }
  ~StandInWatcher() {
    // Unregistering comes first because the handler holds a raw pointer to this object. Closing
    // the connection then makes the bus drop the watcher name.
    g_dbus_connection_unregister_object(conn_, reg_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    // Let the tray see the watcher go before the next test.
    spin_until([] { return false; }, 50);
  }
  struct Registration {
    std::string sender, service;
  };
  std::vector<Registration> registrations;

 private:
  GDBusConnection* conn_ = nullptr;
  guint reg_ = 0;
};

// Keeps the client connection, the tray and what its callbacks recorded. The client is a separate
// peer, so its requests reach the tray over the bus as a panel's would.
class SniTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "no session bus (run under dbus-run-session)";
    client_ = new_connection();
  }
  void TearDown() override {
    // The tray goes first, since its callbacks write to this fixture and it was created with
    // `app_`. The client may still be null when SetUp stopped at the missing bus address.
    tray_.reset();
    if (client_) {
      g_dbus_connection_close_sync(client_, nullptr, nullptr);
      g_object_unref(client_);
    }
  }

  // The icon is 2 by 1 pixels with 4 bytes each, hence 8 bytes in RGBA order. The callbacks
  // capture this fixture, so a tray built from this configuration must not outlive it.
  fw::TrayConfig config() {
    fw::TrayConfig c;
    c.id = "main-tray";
    c.tooltip = "言舟 · Velmio";
    c.icon.width = 2;
    c.icon.height = 1;
    c.icon.rgba = {0x10, 0x20, 0x30, 0xff, 0x40, 0x50, 0x60, 0x80};
    c.menu = {{"tray-open", "打开"}, {"tray-quit", "退出"}};
    c.on_click = [this] { ++clicks_; };
    c.on_menu_event = [this](const std::string& id) { menu_events_.push_back(id); };
    return c;
  }

  // A failed ASSERT here leaves only this helper, not its caller; a caller that goes on to use
  // `tray_` has to check HasFatalFailure.
  void create_tray() {
    auto t = fw::gtk::create_status_notifier_tray(config(), app_);
    ASSERT_TRUE(t.ok()) << t.error();
    tray_ = *t;
  }

  // The bus answers with an error when nobody owns the name, so a failed call is an expected
  // result here and becomes an empty string.
  std::string name_owner(const std::string& name) {
    auto r = call(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "GetNameOwner", g_variant_new("(s)", name.c_str()));
    if (!r->value) return "";
    const char* owner = nullptr;
    g_variant_get(r->value, "(&s)", &owner);
    return owner;
  }

  fw::testing::FakeApp app_;
  GDBusConnection* client_ = nullptr;
  std::shared_ptr<fw::Tray> tray_;
  int clicks_ = 0;
  std::vector<std::string> menu_events_;
};

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// A tray that registered with a stand-in watcher; `item_` is the bus name it
// registered.
class RegisteredSniTrayTest : public SniTrayTest {
 protected:
  void SetUp() override {
    SniTrayTest::SetUp();
    if (HasFatalFailure()) return;
    // Built here rather than as a plain member, so that it exists only after the base SetUp has
    // found a session bus, and before the tray looks for a watcher.
    watcher_.emplace();
    create_tray();
    if (HasFatalFailure()) return;
    spin_until([&] { return !watcher_->registrations.empty(); });
    ASSERT_FALSE(watcher_->registrations.empty());
    item_ = watcher_->registrations[0].service;
  }
  void TearDown() override {
    // The watcher leaves while the tray is still alive, and its destructor runs the main context
    // long enough for the tray to notice.
    watcher_.reset();
    SniTrayTest::TearDown();
  }

  // A property of the item (owned by the caller), or nullptr.
  GVariant* item_property(const char* name) {
    return get_property(client_, item_, kItemPath, kItemInterface, name);
  }
  std::unique_ptr<CallResult> call_item(const char* method, GVariant* params) {
    return call(client_, item_, kItemPath, kItemInterface, method, params);
  }
  std::unique_ptr<CallResult> call_menu(const char* method, GVariant* params) {
    return call(client_, item_, "/MenuBar", "com.canonical.dbusmenu", method, params);
  }

  std::optional<StandInWatcher> watcher_;
  std::string item_;
};

TEST_F(SniTrayTest, RegistersWithARunningWatcherUnderItsOwnName) {
  StandInWatcher watcher;
  create_tray();
  EXPECT_EQ(tray_->id(), "main-tray");
  spin_until([&] { return !watcher.registrations.empty(); });
  ASSERT_EQ(watcher.registrations.size(), 1u);
  const auto& reg = watcher.registrations[0];
  // For process 1234 the name must begin with "org.kde.StatusNotifierItem-1234-"; what follows is
  // left open. The owner check below proves that the connection that registered also holds that
  // name.
  EXPECT_THAT(reg.service, StartsWith("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-"));
  EXPECT_EQ(name_owner(reg.service), reg.sender);
}

TEST_F(SniTrayTest, RegistersWhenAWatcherAppearsLater) {
  create_tray();  // no watcher yet: the item exists all the same
  // Gives the tray time to finish starting with no watcher around, so the registration seen later
  // has to come from the watcher's arrival.
  spin_until([] { return false; }, 50);
  StandInWatcher watcher;
  spin_until([&] { return !watcher.registrations.empty(); });
  ASSERT_EQ(watcher.registrations.size(), 1u);
  EXPECT_THAT(watcher.registrations[0].service, StartsWith("org.kde.StatusNotifierItem-"));
}

TEST_F(RegisteredSniTrayTest, ItemPropertiesDescribeTheIconTooltipAndMenu) {
  auto str = [&](const char* name) {
    GVariant* v = item_property(name);
    std::string s = v ? g_variant_get_string(v, nullptr) : "";
    if (v) g_variant_unref(v);
    return s;
  };
  EXPECT_EQ(str("Category"), "ApplicationStatus");
  EXPECT_EQ(str("Id"), "main-tray");
  EXPECT_EQ(str("Status"), "Active");
  EXPECT_EQ(str("Title"), "言舟 · Velmio");

  GVariant* menu = item_property("Menu");
  ASSERT_NE(menu, nullptr);
  EXPECT_STREQ(g_variant_get_type_string(menu), "o");
  const std::string menu_path = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);

  GVariant* is_menu = item_property("ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);

  GVariant* tooltip = item_property("ToolTip");
  ASSERT_NE(tooltip, nullptr);
  const char* title = nullptr;
  // The tooltip is a tuple of icon name, pixmaps, title and text, so child 2 is the title. The
  // string is borrowed and must be compared before the variant is released.
  g_variant_get_child(tooltip, 2, "&s", &title);
  EXPECT_STREQ(title, "言舟 · Velmio");
  g_variant_unref(tooltip);

  // RGBA pixels become ARGB32 in network byte order.
  GVariant* pixmaps = item_property("IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  gsize n = 0;
  const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
  // Alpha moves from last to first in each pixel: 10 20 30 ff becomes ff 10 20 30, and 40 50 60 80
  // becomes 80 40 50 60. The colours of the half-transparent pixel stay as they are, not
  // multiplied by alpha.
  EXPECT_EQ(std::vector<guint8>(data, data + n),
            (std::vector<guint8>{0xff, 0x10, 0x20, 0x30, 0x80, 0x40, 0x50, 0x60}));
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  // The menu object answers at the advertised path.
  GVariant* version = get_property(client_, item_, menu_path.c_str(), "com.canonical.dbusmenu", "Version");
  ASSERT_NE(version, nullptr);
  EXPECT_GE(g_variant_get_uint32(version), 3u);
  g_variant_unref(version);
}

TEST_F(RegisteredSniTrayTest, MenuLayoutListsOpenThenQuit) {
  // Parent 0 is the root, depth -1 asks for the whole tree, and an empty name list asks for all
  // properties.
  auto r = call_menu("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_EQ(r->error, "");
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(r->value, "(u@(ia{sv}av))", &revision, &root);
  gint32 root_id = -1;
  GVariant* root_props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(root, "(i@a{sv}@av)", &root_id, &root_props, &children);
  EXPECT_EQ(root_id, 0);
  std::vector<std::pair<gint32, std::string>> items;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child sits inside a variant of its own, so it is unwrapped twice and every turn
    // releases three references. The label is borrowed from `props` and is copied into `items`
    // before that.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    const char* label = nullptr;
    EXPECT_TRUE(g_variant_lookup(props, "label", "&s", &label));
    items.emplace_back(id, label ? label : "");
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  // The configuration gives only text ids; on the bus the entries are numbered from 1 in menu
  // order.
  EXPECT_THAT(items, ElementsAre(std::pair<gint32, std::string>{1, "打开"},
                                 std::pair<gint32, std::string>{2, "退出"}));
  g_variant_unref(root_props);
  g_variant_unref(children);
  g_variant_unref(root);

  // With ids 0 to 2 in use, 7 names no entry and must be answered with an error, not an empty
  // layout.
  auto bad = call_menu("GetLayout", g_variant_new("(ii@as)", 7, -1, g_variant_new_strv(nullptr, 0)));
  EXPECT_NE(bad->error, "");
  auto show = call_menu("AboutToShow", g_variant_new("(i)", 0));
  EXPECT_EQ(show->error, "");
}

TEST_F(RegisteredSniTrayTest, ActivateAndMenuClicksReachTheCallbacks) {
  EXPECT_EQ(call_item("Activate", g_variant_new("(ii)", 10, 10))->error, "");
  // There is no waiting between the answer and this check, so the tray must have run the callback
  // by the time its answer is handled.
  EXPECT_EQ(clicks_, 1);
  // A secondary click or a scroll is not a primary activation.
  EXPECT_EQ(call_item("SecondaryActivate", g_variant_new("(ii)", 1, 1))->error, "");
  EXPECT_EQ(call_item("Scroll", g_variant_new("(is)", 1, "vertical"))->error, "");
  EXPECT_EQ(clicks_, 1);

  auto event = [&](gint32 id, const char* kind) {
    return call_menu("Event", g_variant_new("(isvu)", id, kind, g_variant_new_int32(0), 0u));
  };
  EXPECT_EQ(event(1, "hovered")->error, "");
  EXPECT_EQ(event(1, "clicked")->error, "");
  EXPECT_EQ(event(2, "clicked")->error, "");
  EXPECT_EQ(event(0, "clicked")->error, "");
  EXPECT_NE(event(9, "clicked")->error, "");
  // Five events leave two entries: the hover and the click on the root are accepted without a
  // callback, and the unknown id 9 is refused.
  EXPECT_THAT(menu_events_, ElementsAre("tray-open", "tray-quit"));
}

TEST_F(RegisteredSniTrayTest, DestroyingTheTrayTakesItOffTheBus) {
  tray_.reset();
  // Each check is a full round trip to the bus that runs the main context itself, nested inside
  // this loop.
  spin_until([&] { return name_owner(item_).empty(); });
  EXPECT_EQ(name_owner(item_), "");
}

}  // namespace
