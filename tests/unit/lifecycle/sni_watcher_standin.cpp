// A stand-in StatusNotifierWatcher for end-to-end runs on a private session
// bus: owns org.kde.StatusNotifierWatcher, accepts every item and prints one
// line per registration to standard output:
//   registered <service> <sender>
// It prints "ready" once it owns the name, and ends on SIGTERM or SIGINT.
// It reports a tray host from the start, or with --no-host only once a host
// registers (RegisterStatusNotifierHost, as a panel does; "host <service>"
// is printed then).
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bus_standin.h"

namespace {

std::vector<std::string> g_items;
bool g_host = true;

const char* kXml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)xml";

void method_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    g_items.push_back(service);
    std::printf("registered %s %s\n", service, sender);
    std::fflush(stdout);
    g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", service), nullptr);
  } else if (g_strcmp0(method, "RegisterStatusNotifierHost") == 0) {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    g_host = true;
    std::printf("host %s\n", service);
    std::fflush(stdout);
    g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierHostRegistered", nullptr, nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                       GError**, gpointer) {
  if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& item : g_items) g_variant_builder_add(&b, "s", item.c_str());
    return g_variant_builder_end(&b);
  }
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(g_host);
  return g_variant_new_int32(0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (g_strcmp0(argv[i], "--no-host") == 0) g_host = false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  int code = standin::own_name_and_run(bus, "org.kde.StatusNotifierWatcher");
  g_dbus_node_info_unref(node);
  return code;
}
