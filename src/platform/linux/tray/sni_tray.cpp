/*
 * Publishes a tray icon on D-Bus and keeps it registered with the running watcher. create() builds
 * the item, and start() exports the icon object and its menu, then requests the bus name and
 * watches for the watcher; those two answers come later, in either order. Both lead to
 * register_with_watcher(), which sends nothing until both hold. The call's reply, a lost name and
 * a vanished watcher end in set_registered(), which tells the owner. The callbacks carry a raw
 * pointer to the item, so the destructor has to cancel or unhook them.
 */
#include "platform/linux/tray/sni_tray.hpp"

#include <unistd.h>

#include <atomic>
#include <string_view>
#include <utility>

#include "core/identity.hpp"
#include "platform/linux/glib/gobject_ptr.hpp"

namespace vorel::linux_backend {
namespace {

constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

// GDBus checks incoming calls and property reads against this description, so its types must match
// what on_get_property() builds.
constexpr const char* introspection_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

// The XML is parsed once, on first use, and the node is kept for the rest of the process, because
// the lookup returns a pointer into it. Null means the parse or the lookup failed, which start()
// turns into an error.
GDBusInterfaceInfo* interface_info() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);
    return node != nullptr ? g_dbus_node_info_lookup_interface(node, item_interface) : nullptr;
}

// With no children to infer a type from, the element type has to be given. The result is a
// floating reference, which the enclosing variant or GDBus takes over.
GVariant* empty_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// One process may hold several items (tests do); each needs its own name.
std::string next_bus_name() {
    // The increment comes first, so in process 4242 the names end in -4242-1, then -4242-2.
    static std::atomic<int> counter{0};
    return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

// Moves alpha from the last byte of each pixel to the first, byte by byte, so the host's byte
// order does not matter: RGBA 10 20 30 FF becomes FF 10 20 30.
std::vector<std::uint8_t> StatusNotifierItem::to_argb32_network(const IconImage& icon) {
    std::vector<std::uint8_t> out(icon.rgba.size());
    // The bound admits whole pixels only: with 10 bytes the loop runs for i = 0 and 4, and the
    // last two output bytes stay zero.
    for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
        out[i + 0] = icon.rgba[i + 3];
        out[i + 1] = icon.rgba[i + 0];
        out[i + 2] = icon.rgba[i + 1];
        out[i + 3] = icon.rgba[i + 2];
    }
    return out;
}

StatusNotifierItem::StatusNotifierItem(GDBusConnection* connection, std::vector<std::string> labels,
                                       std::optional<IconImage> icon, Callbacks callbacks)
    : m_connection(G_DBUS_CONNECTION(g_object_ref(connection))),
      m_menu(std::move(labels),
             [this](std::size_t index) {
                 // m_callbacks is declared after m_menu and is not yet constructed here; the
                 // lambda reads it through this only when a click arrives.
                 if (m_callbacks.on_menu_item) m_callbacks.on_menu_item(index);
             }),
      m_icon(icon),
      m_callbacks(std::move(callbacks)),
      m_bus_name(next_bus_name()),
      m_cancellable(g_cancellable_new()) {}

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(GDBusConnection* connection,
                                                                       std::vector<std::string> labels,
                                                                       std::optional<IconImage> icon,
                                                                       Callbacks callbacks) {
    std::unique_ptr<StatusNotifierItem> item(
        new StatusNotifierItem(connection, std::move(labels), icon, std::move(callbacks)));
    // On failure the unique_ptr destroys the item, and the destructor undoes only the steps whose
    // ids were set.
    if (auto status = item->start(); !status) return std::move(status).take_error();
    return item;
}

Status StatusNotifierItem::start() {
    static const GDBusInterfaceVTable vtable{
        &StatusNotifierItem::on_method_call, &StatusNotifierItem::on_get_property, nullptr, {}};
    GDBusInterfaceInfo* info = interface_info();
    if (info == nullptr) return fail("Unable to describe the tray icon.");
    GError* raw = nullptr;
    // GDBus keeps the raw this pointer, so the object must be unregistered before the item dies.
    // An id of 0 means failure.
    m_registration = g_dbus_connection_register_object(m_connection, item_path, info, &vtable, this, nullptr, &raw);
    const GErrorPtr error(raw);
    if (m_registration == 0) return fail(error != nullptr ? error->message : "Unable to export the tray icon.");
    if (auto status = m_menu.export_on(m_connection, menu_path); !status) return status;

    // The object and the menu are exported before the name is requested, so a host that sees the
    // name can already read both.
    m_name_owner = g_bus_own_name_on_connection(m_connection, m_bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                &StatusNotifierItem::on_name_acquired,
                                                &StatusNotifierItem::on_name_lost, this, nullptr);
    // GIO calls one of these two handlers even if nothing changes, so a desktop without a watcher
    // still gets on_registration(false).
    m_watcher_watch = g_bus_watch_name_on_connection(
        m_connection, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, &StatusNotifierItem::on_watcher_appeared,
        &StatusNotifierItem::on_watcher_vanished, this, nullptr);
    return {};
}

StatusNotifierItem::~StatusNotifierItem() {
    // Cancelling comes first, so that a registration reply still under way finishes as cancelled
    // and on_register_reply() returns early.
    g_cancellable_cancel(m_cancellable);
    if (m_watcher_watch != 0) g_bus_unwatch_name(m_watcher_watch);
    // Giving up the name is what tells the watcher that the icon is gone.
    if (m_name_owner != 0) g_bus_unown_name(m_name_owner);
    if (m_registration != 0) g_dbus_connection_unregister_object(m_connection, m_registration);
    g_object_unref(m_cancellable);
    g_object_unref(m_connection);
}

void StatusNotifierItem::register_with_watcher() {
    // Called from both on_name_acquired() and on_watcher_appeared(); whichever comes second finds
    // both flags set and sends the call. After a watcher restart the name is still owned, so the
    // watcher's return is enough to register again.
    if (!m_owns_name || !m_watcher_present) return;
    g_dbus_connection_call(m_connection, watcher_name, watcher_path, watcher_name,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", m_bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, m_cancellable, &StatusNotifierItem::on_register_reply,
                           this);
}

void StatusNotifierItem::set_registered(bool registered) {
    // Stored before the callback runs, so a listener that asks registered() gets the new value.
    // Repeats are passed on too: a lost name followed by a vanished watcher reports false twice.
    m_registered = registered;
    if (m_callbacks.on_registration) m_callbacks.on_registration(registered);
}

void StatusNotifierItem::on_register_reply(GObject* source, GAsyncResult* result, gpointer self) {
    GError* raw = nullptr;
    const VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
    const GErrorPtr error(raw);
    // A cancelled call means the item is already gone: self must not be touched.
    if (error != nullptr && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto* item = static_cast<StatusNotifierItem*>(self);
    const bool ok = error == nullptr;
    // The watcher may have gone while the call was on its way.
    item->set_registered(ok && item->m_watcher_present && item->m_owns_name);
}

void StatusNotifierItem::on_name_acquired(GDBusConnection* /*connection*/, const gchar* /*name*/,
                                          gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    item->m_owns_name = true;
    item->register_with_watcher();
}

void StatusNotifierItem::on_name_lost(GDBusConnection* /*connection*/, const gchar* /*name*/, gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    item->m_owns_name = false;
    item->set_registered(false);
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection* /*connection*/, const gchar* /*name*/,
                                             const gchar* /*owner*/, gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    item->m_watcher_present = true;
    item->register_with_watcher();
}

void StatusNotifierItem::on_watcher_vanished(GDBusConnection* /*connection*/, const gchar* /*name*/,
                                             gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    // Clearing the flag also keeps a reply that arrives after this from marking the item as
    // registered.
    item->m_watcher_present = false;
    item->set_registered(false);
}

GVariant* StatusNotifierItem::icon_pixmap() const {
    if (!m_icon) return empty_pixmaps();
    const auto argb = to_argb32_network(*m_icon);
    // The bytes are copied, so the variant may outlive the local argb. The @ in the format below
    // hands this floating variant to the tuple, and the array takes over the tuple in the same
    // way.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariant* pixmap = g_variant_new("(ii@ay)", static_cast<gint32>(m_icon->width),
                                     static_cast<gint32>(m_icon->height), bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
}

void StatusNotifierItem::on_method_call(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                                        const gchar* /*object_path*/, const gchar* /*interface_name*/,
                                        const gchar* method_name, GVariant* /*parameters*/,
                                        GDBusMethodInvocation* invocation, gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    // None of the declared methods has an out argument, so a null result answers them all.
    // Replying before the callback keeps the host from waiting for it; the reply also gives up the
    // invocation, which must not be used afterwards.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The host opens the menu from the Menu property on its own; a middle click
    // and the scroll wheel mean nothing here.
    if (std::string_view(method_name) == "Activate" && item->m_callbacks.on_activate) {
        item->m_callbacks.on_activate();
    }
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                                              const gchar* /*object_path*/, const gchar* /*interface_name*/,
                                              const gchar* property_name, GError** error, gpointer self) {
    const auto* item = static_cast<const StatusNotifierItem*>(self);
    const std::string_view name(property_name);
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(std::string(identity::identifier).c_str());
    // The icon carries no title and no tooltip; hosts show nothing on hover.
    if (name == "Title") return g_variant_new_string("");
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return item->icon_pixmap();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), "", "");
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(menu_path);
    // A null return must come with an error set. Each property in the XML has a branch above, so
    // one added there needs one here too.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property_name);
    return nullptr;
}

}  // namespace vorel::linux_backend
