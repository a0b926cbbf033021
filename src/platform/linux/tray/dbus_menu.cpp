/*
 * Serves a flat, fixed menu over D-Bus for a tray host to draw. Ids tie the two sides together: 0
 * is the root and 1 up to the number of labels are the items, so an id minus one is the index into
 * the labels and the index given to the click callback. After export_on registers the object,
 * GDBus sends calls to on_method_call, which builds layouts and properties from the labels and
 * passes clicks to handle_event. As the labels stay the same, the revision is constant and hosts
 * are told that no update is needed.
 */
#include "platform/linux/tray/dbus_menu.hpp"

#include "platform/linux/glib/gobject_ptr.hpp"

#include <string_view>
#include <utility>

namespace vorel::linux_backend {
namespace {

constexpr const char* menu_interface = "com.canonical.dbusmenu";
constexpr guint32 layout_revision = 1;  // the menu never changes once exported

// GDBus checks the arguments of a call against these signatures before on_method_call sees them,
// and replies must match them too. A signature changed here needs the same change in the format
// strings of its branch there.
constexpr const char* introspection_xml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// The result belongs to the static node and must not be freed. If the XML fails to parse, node
// stays null and later calls return null as well, which export_on reports as a failure.
GDBusInterfaceInfo* interface_info() {
    // Parsed once and kept for the life of the process, as GDBus expects.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);
    return node != nullptr ? g_dbus_node_info_lookup_interface(node, menu_interface) : nullptr;
}

// An underscore marks a mnemonic in dbusmenu labels; a literal one is doubled.
std::string escape_label(std::string_view label) {
    std::string out;
    out.reserve(label.size());
    for (char c : label) {
        // A label such as save_as goes out as save__as and is shown with one underscore.
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// Whether the caller asked for this property: an empty list asks for all.
bool wanted_property(GVariant* wanted, const char* name) {
    // Null also means no filter, which GetProperty relies on to get the full set.
    if (wanted == nullptr || g_variant_n_children(wanted) == 0) return true;
    GVariantIter iter;
    g_variant_iter_init(&iter, wanted);
    const gchar* candidate = nullptr;
    // With &s the candidate points into the list itself, so there is nothing to free on the early
    // return.
    while (g_variant_iter_next(&iter, "&s", &candidate)) {
        if (std::string_view(candidate) == name) return true;
    }
    return false;
}

void return_unknown_id(GDBusMethodInvocation* invocation, gint32 id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "Unknown menu item id %d", id);
}

}  // namespace

DbusMenu::DbusMenu(std::vector<std::string> labels, std::function<void(std::size_t index)> on_click)
    : m_labels(std::move(labels)), m_on_click(std::move(on_click)) {}

DbusMenu::~DbusMenu() {
    // Unregistering needs the connection, so it comes before the reference is dropped. It also
    // ends the use of this as the callbacks' user data.
    if (m_registration != 0) g_dbus_connection_unregister_object(m_connection, m_registration);
    if (m_connection != nullptr) g_object_unref(m_connection);
}

Status DbusMenu::export_on(GDBusConnection* connection, const char* object_path) {
    static const GDBusInterfaceVTable vtable{
        &DbusMenu::on_method_call, &DbusMenu::on_get_property, nullptr, {}};
    GDBusInterfaceInfo* info = interface_info();
    if (info == nullptr) return fail("Unable to describe the tray menu.");
    GError* raw = nullptr;
    // GDBus keeps this as a plain pointer for the callbacks, so the menu must stay at the same
    // address while registered. An id of 0 means the registration failed.
    m_registration = g_dbus_connection_register_object(connection, object_path, info, &vtable, this, nullptr, &raw);
    const GErrorPtr error(raw);
    if (m_registration == 0) return fail(error != nullptr ? error->message : "Unable to export the tray menu.");
    // A reference of our own keeps the connection alive until the destructor has unregistered the
    // object.
    m_connection = G_DBUS_CONNECTION(g_object_ref(connection));
    return {};
}

bool DbusMenu::is_item(gint32 id) const {
    // The sign is tested first: a negative id cast to size_t would become a huge number. With
    // three labels, 1 to 3 are items, while 0 is the root and not an item.
    return id >= 1 && static_cast<std::size_t>(id) <= m_labels.size();
}

// Builds the property dictionary of one node, limited to the names in wanted. The id must be 0 or
// a valid item, since the label is looked up without a range check; the D-Bus branches check
// is_known first. The result is a floating reference, for the caller to sink or to put into
// another variant.
GVariant* DbusMenu::properties_of(gint32 id, GVariant* wanted) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
        // Tells the host that the root has children to show; the items carry no such property,
        // being leaves.
        if (wanted_property(wanted, "children-display")) {
            g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
        }
    } else {
        const auto& label = m_labels[static_cast<std::size_t>(id) - 1];
        if (wanted_property(wanted, "label")) {
            g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(escape_label(label).c_str()));
        }
        if (wanted_property(wanted, "enabled")) {
            g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        }
        if (wanted_property(wanted, "visible")) {
            g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
        }
    }
    return g_variant_builder_end(&props);
}

GVariant* DbusMenu::layout_of(gint32 id, gint32 depth, GVariant* wanted) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // A depth of -1 means all levels; 0 means this node alone.
    if (id == 0 && depth != 0) {
        for (std::size_t i = 1; i <= m_labels.size(); ++i) {
            // Recursion ends after one level, because only id 0 has children. A depth of 1 gives
            // each item 0 and a depth of -1 gives it -2; both yield an item with an empty child
            // list.
            GVariant* child = layout_of(static_cast<gint32>(i), depth - 1, wanted);
            g_variant_builder_add(&children, "v", child);
        }
    }
    // The @ takes over the floating dictionary, and the av format ends and clears the children
    // builder, so neither needs freeing here.
    return g_variant_new("(i@a{sv}av)", id, properties_of(id, wanted), &children);
}

// Only clicked on an item leads to the callback; other event names and events on the root are
// dropped. Item 3 calls it with index 2.
void DbusMenu::handle_event(gint32 id, const gchar* event_id) const {
    if (is_item(id) && std::string_view(event_id) == "clicked" && m_on_click) {
        m_on_click(static_cast<std::size_t>(id) - 1);
    }
}

// Handles every method of the interface, picked by name. Each path must answer the invocation
// exactly once, with a value or an error, as the answer also gives up our hold on it; without one
// the caller would wait until its call times out.
void DbusMenu::on_method_call(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                              const gchar* /*object_path*/, const gchar* /*interface_name*/,
                              const gchar* method_name, GVariant* parameters,
                              GDBusMethodInvocation* invocation, gpointer self) {
    const auto& menu = *static_cast<const DbusMenu*>(self);
    const std::string_view method(method_name);

    if (method == "GetLayout") {
        gint32 parent = 0;
        gint32 depth = 0;
        GVariant* raw_wanted = nullptr;
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &raw_wanted);
        const VariantPtr wanted(raw_wanted);
        if (!menu.is_known(parent)) {
            return_unknown_id(invocation, parent);
            return;
        }
        // The layout is floating and is taken over by the @ in the reply below, so it needs no
        // unref.
        GVariant* layout = menu.layout_of(parent, depth, wanted.get());
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(u@(ia{sv}av))", layout_revision, layout));
    } else if (method == "GetGroupProperties") {
        GVariant* raw_ids = nullptr;
        GVariant* raw_wanted = nullptr;
        g_variant_get(parameters, "(@ai@as)", &raw_ids, &raw_wanted);
        const VariantPtr ids(raw_ids);
        const VariantPtr wanted(raw_wanted);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        auto add = [&](gint32 id) {
            // Unknown ids are left out of the reply without an error, so one stale id does not
            // cost the host the rest.
            if (menu.is_known(id))
                g_variant_builder_add(&out, "(i@a{sv})", id, menu.properties_of(id, wanted.get()));
        };
        const gsize count = g_variant_n_children(ids.get());
        if (count == 0) {
            // No ids asks for every item.
            for (std::size_t i = 0; i <= menu.m_labels.size(); ++i) add(static_cast<gint32>(i));
        } else {
            gsize n = 0;
            // The array points into ids, which therefore has to live until the loop is done.
            const auto* list =
                static_cast<const gint32*>(g_variant_get_fixed_array(ids.get(), &n, sizeof(gint32)));
            for (gsize i = 0; i < n; ++i) add(list[i]);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    } else if (method == "GetProperty") {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &name);
        if (!menu.is_known(id)) {
            return_unknown_id(invocation, id);
            return;
        }
        // Looking a value up does not take over a floating dictionary, so it is sunk here to be
        // owned and released.
        const VariantPtr props(g_variant_ref_sink(menu.properties_of(id, nullptr)));
        const VariantPtr value(g_variant_lookup_value(props.get(), name, nullptr));
        if (value == nullptr) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "Menu item %d has no property %s", id, name);
            return;
        }
        // The v format wraps the value in a variant and takes its own reference; the one held here
        // is released as usual.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
    } else if (method == "Event") {
        gint32 id = 0;
        const gchar* event_id = nullptr;
        // The &s text is borrowed from the parameters, which may go away with the invocation once
        // it is answered, hence the copy below. The nulls skip the event's data and timestamp.
        g_variant_get(parameters, "(i&svu)", &id, &event_id, nullptr, nullptr);
        if (!menu.is_known(id)) {
            return_unknown_id(invocation, id);
            return;
        }
        // Answer first: the item may end the process.
        std::string event(event_id);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        menu.handle_event(id, event.c_str());
    } else if (method == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        // Clicks are gathered first and run only after the reply, for the same reason as in Event.
        // The names are copied because the iterator lends them from the parameters.
        std::vector<std::pair<gint32, std::string>> accepted;
        gint32 id = 0;
        const gchar* event_id = nullptr;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
            if (menu.is_known(id)) {
                accepted.emplace_back(id, event_id);
            } else {
                // Unlike Event, an unknown id does not fail the call: it is reported in the reply
                // while the other events still run.
                g_variant_builder_add(&errors, "i", id);
            }
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        for (const auto& [event_item, name] : accepted) menu.handle_event(event_item, name.c_str());
    } else if (method == "AboutToShow") {
        // False means the layout the host already has is still good, which holds because the
        // labels do not change after export.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (method == "AboutToShowGroup") {
        GVariant* raw_ids = nullptr;
        g_variant_get(parameters, "(@ai)", &raw_ids);
        const VariantPtr ids(raw_ids);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gsize n = 0;
        const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids.get(), &n, sizeof(gint32)));
        for (gsize i = 0; i < n; ++i) {
            if (!menu.is_known(list[i])) g_variant_builder_add(&errors, "i", list[i]);
        }
        // Null for the first array makes it empty: no item needs an update. The second holds the
        // ids that were not known.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, &errors));
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "No method %s", method_name);
    }
}

GVariant* DbusMenu::on_get_property(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                                    const gchar* /*object_path*/, const gchar* /*interface_name*/,
                                    const gchar* property_name, GError** error, gpointer /*self*/) {
    // The answers are constants, so the menu itself is not needed. GDBus requires error to be set
    // whenever null is returned, as the last two lines do for an unknown name.
    const std::string_view name(property_name);
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property_name);
    return nullptr;
}

}  // namespace vorel::linux_backend
