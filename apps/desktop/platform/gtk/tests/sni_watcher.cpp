// A stand-in org.kde.StatusNotifierWatcher on the session bus, as a desktop's tray host
// would run one: tray items register with it, and tests ask it what is registered.
// With "--refuse N" it refuses every registration with an error text of N bytes.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char* kXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

std::vector<std::string> g_items;
std::string g_refusal;  // empty: registrations are accepted

void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar* iface,
             const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  // A refusal is checked before the arguments are read, so a refused item is neither recorded nor
  // announced; RegisterStatusNotifierHost is never refused.
  if (std::string(method) == "RegisterStatusNotifierItem" && !g_refusal.empty()) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.example.Refused", g_refusal.c_str());
    return;
  }
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // An item may register by object path; it then lives on the sender's connection.
    const std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service);
    // Items are kept in registration order, duplicates included, and nothing ever removes them.
    // For example, sender ":1.5" registering "/StatusNotifierItem" is stored as
    // ":1.5/StatusNotifierItem".
    g_items.push_back(item);
    g_dbus_connection_emit_signal(connection, nullptr, path, iface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
  }
  // Every accepted call gets an empty reply, including RegisterStatusNotifierHost, which records
  // nothing.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                 gpointer) {
  const std::string property = name;
  if (property == "RegisteredStatusNotifierItems") {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const std::string& item : g_items) g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
  }
  // A host always counts as registered. Any other property, ProtocolVersion included, reads as 0.
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--refuse") {
    // For example, "--refuse 3" gives "not welcome here: xxx". A count that does not parse yields
    // no x's, but the text is still non-empty, so registrations are still refused.
    g_refusal = "not welcome here: " + std::string(std::strtoul(argv[2], nullptr, 10), 'x');
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return 1;
  // The object is registered before the name is requested, so a call that arrives as soon as the
  // name is owned finds it.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  // With no flags, the name is lost if another process already owns it or takes it later. Losing
  // it quits the loop.
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer data) { g_main_loop_quit(static_cast<GMainLoop*>(data)); },
      loop, nullptr);
  // The loop only returns once the name is lost, so reaching the next line always means failure.
  g_main_loop_run(loop);
  std::fprintf(stderr, "sni_watcher: lost the watcher name\n");
  return 1;
}
