/*
 * Drives a LinuxTray through both ways it can show itself, a StatusNotifierItem on the session bus
 * and an XEmbed icon docked in a panel. The bus tests reach the tray from a separate connection
 * and play the watcher in this process. The XEmbed tests start trayer and send real mouse input
 * with xdotool. The tray's handlers write into a Recorded, which the tests then read. Replies,
 * callbacks and window changes arrive through this thread's GLib main loop, so a test has to spin
 * that loop before it checks a result.
 */
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_icon.hpp"
#include "core/identity.hpp"
#include "platform/linux/tray/linux_tray.hpp"
#include "support/gtk_test_util.hpp"

namespace vorel {
namespace {

using linux_backend::LinuxTray;
using testing::spin_for;
using testing::spin_until;

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// The position matters as well as the text: the bus menu numbers its entries from 1, so index 0 is
// id 1 and "quit" is id 3. The first string of each pair is what the handler receives, the second
// is the label shown.
const std::vector<platform::TrayMenuItem> menu_items{
    {"show_settings", "打开设置"}, {"start_capture", "立即截图"}, {"quit", "退出"}};

// A connection of its own, so that the test talks to the tray as another
// program on the bus does.
GDBusConnection* new_peer_connection() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return nullptr;
    }
    // The shared connection from g_bus_get_sync would put test and tray behind one unique name.
    // Opening the address directly gives a private one, and the MESSAGE_BUS_CONNECTION flag makes
    // GLib do the Hello handshake that assigns its unique name.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    // A failure is recorded here and null goes back to the caller, which has to check for it
    // before using the connection.
    if (connection == nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    return connection;
}

// Type annotations tell an object path from a string.
std::string printed(GVariant* v, bool with_types = false) {
    gchar* text = g_variant_print(v, with_types ? TRUE : FALSE);
    std::string out(text);
    g_free(text);
    return out;
}

// A finished call carries either a value or an error text. A test that wants the reply checks
// value for null first and prints error as the reason.
struct CallResult {
    GVariant* value = nullptr;  // owned
    std::string error;
    ~CallResult() {
        if (value != nullptr) g_variant_unref(value);
    }
};

// A method call answered while this thread keeps the main loop turning: the
// tray answers from this very loop.
std::unique_ptr<CallResult> call(GDBusConnection* connection, const std::string& destination,
                                 const char* path, const char* interface, const char* method,
                                 GVariant* parameters) {
    struct Pending {
        bool done = false;
        std::unique_ptr<CallResult> result = std::make_unique<CallResult>();
    } pending;
    // No reply type is given, so a reply of whatever signature is accepted and the caller unpacks
    // it with its own format string.
    g_dbus_connection_call(
        connection, destination.c_str(), path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            GError* error = nullptr;
            // On failure this yields null and sets the error, which includes D-Bus errors sent
            // back by the tray. The value is a full reference, released by CallResult.
            p->result->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
            if (error != nullptr) {
                p->result->error = error->message;
                g_error_free(error);
            }
            p->done = true;
        },
        &pending);
    EXPECT_TRUE(spin_until([&] { return pending.done; })) << method << " got no answer";
    return std::move(pending.result);
}

// A StatusNotifierWatcher as a panel runs it, reduced to what an item talks to.
class TestWatcher {
public:
    TestWatcher() : m_connection(new_peer_connection()) {
        // Parsed once and kept for the whole process, so later watchers in the same run share it.
        static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"xml(<node>
          <interface name="org.kde.StatusNotifierWatcher">
            <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
            <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
            <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
            <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
            <property name="ProtocolVersion" type="i" access="read"/>
            <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
          </interface></node>)xml",
                                                                  nullptr);
        static const GDBusInterfaceVTable vtable{
            +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                auto* watcher = static_cast<TestWatcher*>(self);
                if (std::string_view(method) == "RegisterStatusNotifierItem") {
                    const gchar* service = nullptr;
                    // "&s" borrows the string from parameters. The Registration below copies it
                    // into a std::string, so it stays readable after the invocation is gone.
                    g_variant_get(parameters, "(&s)", &service);
                    // The sender is the unique name of the calling connection. Keeping it beside
                    // the service name lets a test compare it with the bus's own answer about who
                    // owns that service name.
                    watcher->registrations.push_back({service, sender});
                }
                // Both declared methods end here with an empty reply. Without one the caller would
                // wait until its call timed out.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                gpointer) -> GVariant* {
                // A host is reported as present, so an item that asks is told that somebody is
                // there to display it.
                if (std::string_view(name) == "IsStatusNotifierHostRegistered")
                    return g_variant_new_boolean(TRUE);
                if (std::string_view(name) == "ProtocolVersion") return g_variant_new_int32(0);
                // Reached for RegisteredStatusNotifierItems, which is reported as an empty list
                // whatever has registered. Tests read the registrations member instead.
                return g_variant_new_strv(nullptr, 0);
            },
            nullptr,
            {}};
        // The object is exported before own() takes the well-known name, so a tray that reacts to
        // the name at once finds something to call. GLib keeps the this pointer for the callbacks,
        // so the watcher must stay at one address until it is unregistered.
        m_object = g_dbus_connection_register_object(m_connection, "/StatusNotifierWatcher",
                                                     node->interfaces[0], &vtable, this, nullptr, nullptr);
    }
    ~TestWatcher() {
        // The name goes first, while the connection is still open to give it up. After a test has
        // already called release() this does nothing.
        release();
        g_dbus_connection_unregister_object(m_connection, m_object);
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }

    // Takes the well-known name, as a panel does when it starts.
    void own() {
        // A test may call own() again after release(). Without this reset the flag would still be
        // true from the first time and the wait below would end before the bus had granted the
        // name.
        m_owned = false;
        // With DO_NOT_QUEUE a name already held elsewhere is refused rather than waited for, so on
        // a desktop whose panel runs a watcher the wait below fails instead of the test talking to
        // the wrong one.
        m_owner = g_bus_own_name_on_connection(
            m_connection, watcher_name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            +[](GDBusConnection*, const gchar*, gpointer self) {
                static_cast<TestWatcher*>(self)->m_owned = true;
            },
            nullptr, this, nullptr);
        // ASSERT leaves only own(), not the test that called it.
        ASSERT_TRUE(spin_until([&] { return m_owned; })) << "could not own " << watcher_name;
    }
    // Gives the name up, as a panel does when it quits.
    void release() {
        // Zero means no ownership request is active, since GLib never hands out 0 as an owner id.
        // That makes a repeated release() harmless.
        if (m_owner == 0) return;
        g_bus_unown_name(m_owner);
        m_owner = 0;
    }

    struct Registration {
        std::string service;
        std::string sender;
    };
    std::vector<Registration> registrations;

private:
    GDBusConnection* m_connection;
    guint m_object = 0;
    guint m_owner = 0;
    bool m_owned = false;
};

struct Recorded {
    int left_clicks = 0;
    std::vector<std::string> items;
};

// Both handlers hold a reference to r, so r has to outlive the tray they are given to. The
// fixtures ensure this by resetting the tray in TearDown.
platform::TrayHandlers recording(Recorded& r) {
    return {[&r](const std::string& id) { r.items.push_back(id); }, [&r] { ++r.left_clicks; }};
}

class StatusNotifierTest : public ::testing::Test {
protected:
    // gtk_init_check reports a missing display by returning false, where gtk_init would end the
    // whole test process.
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

    void SetUp() override {
        peer = new_peer_connection();
        ASSERT_NE(peer, nullptr);
    }
    void TearDown() override {
        // The tray goes before the watcher, because a watcher that vanishes first would make it
        // fall back to its XEmbed icon during teardown. It also has to go before the members are
        // destroyed: recorded is declared after tray and would otherwise die while the handlers
        // still refer to it.
        tray.reset();
        watcher.reset();
        g_dbus_connection_close_sync(peer, nullptr, nullptr);
        g_object_unref(peer);
        // Lets callbacks still queued on the main loop run now, rather than in the middle of the
        // next test.
        spin_for(std::chrono::milliseconds(50));
    }

    // A watcher runs, then the tray is made and registers with it.
    void start_registered() {
        // The watcher owns its name before the tray exists, so this covers the order in which the
        // panel was there first. RegistrationIsRenewedWheneverAWatcherAppears covers the other
        // order.
        watcher = std::make_unique<TestWatcher>();
        watcher->own();
        tray = std::make_unique<LinuxTray>();
        ASSERT_TRUE(tray->create(menu_items, recording(recorded)));
        // create() may return before the registration has been answered, so the state is waited
        // for. Only then is bus_name filled in, which item_call() and menu_call() need as their
        // destination.
        ASSERT_TRUE(spin_until([&] { return tray->shown() == LinuxTray::Shown::StatusNotifierItem; }));
        bus_name = tray->status_notifier_item()->bus_name();
    }

    std::unique_ptr<CallResult> item_call(const char* method, GVariant* parameters) {
        return call(peer, bus_name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, parameters);
    }
    std::unique_ptr<CallResult> menu_call(const char* method, GVariant* parameters) {
        return call(peer, bus_name, "/MenuBar", "com.canonical.dbusmenu", method, parameters);
    }
    // Asks the bus itself, not the tray. GetNameOwner answers with an error when nobody holds the
    // name, which leaves value null and comes back as an empty string. Otherwise the result is the
    // owner's unique name.
    std::string owner_of(const std::string& name) {
        auto r = call(peer, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetNameOwner", g_variant_new("(s)", name.c_str()));
        if (r->value == nullptr) return {};
        const gchar* owner = nullptr;
        g_variant_get(r->value, "(&s)", &owner);
        return owner;
    }

    GDBusConnection* peer = nullptr;
    std::unique_ptr<TestWatcher> watcher;
    std::unique_ptr<LinuxTray> tray;
    Recorded recorded;
    std::string bus_name;
};

TEST_F(StatusNotifierTest, RegistersWithTheWatcherUnderItsOwnName) {
    start_registered();
    ASSERT_EQ(watcher->registrations.size(), 1u);
    EXPECT_EQ(watcher->registrations[0].service, bus_name);
    EXPECT_TRUE(g_str_has_prefix(bus_name.c_str(), "org.kde.StatusNotifierItem-")) << bus_name;
    // The name is really held by the connection that registered.
    EXPECT_EQ(owner_of(bus_name), watcher->registrations[0].sender);
    // With the item listed, the XEmbed stand-in stays hidden.
    EXPECT_FALSE(tray->xembed_icon()->visible());
}

TEST_F(StatusNotifierTest, PropertiesDescribeAPlainIconWithAMenu) {
    start_registered();
    auto all = call(peer, bus_name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                    g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    ASSERT_NE(all->value, nullptr) << all->error;
    // GetAll replies with a tuple around one dictionary, so child 0 is the a{sv} to search. It is
    // a new reference, released at the end of the test.
    GVariant* props = g_variant_get_child_value(all->value, 0);
    // A missing property comes back as "<absent>", so the comparison fails with a readable message
    // instead of crashing on null. Types are printed because Menu must be an object path; a plain
    // string would print without the objectpath prefix.
    auto text = [&](const char* name) {
        GVariant* v = g_variant_lookup_value(props, name, nullptr);
        if (v == nullptr) return std::string("<absent>");
        std::string out = printed(v, true);
        g_variant_unref(v);
        return out;
    };
    const std::pair<const char*, std::string> expected[] = {
        {"Category", "'ApplicationStatus'"},
        {"Id", "'" + std::string(identity::identifier) + "'"},
        {"Title", "''"},
        {"Status", "'Active'"},
        {"ItemIsMenu", "false"},
        {"Menu", "objectpath '/MenuBar'"},
        {"ToolTip", "('', @a(iiay) [], '', '')"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(text(name), value) << name;

    // One 32 x 32 pixmap, ARGB in network byte order, straight from the program's icon.
    GVariant* pixmaps = g_variant_lookup_value(props, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
    ASSERT_NE(pixmaps, nullptr);
    ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    // "@ay" hands out the byte array as its own GVariant. The argb pointer below points into it,
    // so bytes may be released only after the last pixel is read.
    g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
    gsize size = 0;
    const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 32);
    // 32 x 32 pixels of 4 bytes make 4096. The size is asserted before the pixels are read, since
    // pixel() does no bounds check.
    ASSERT_EQ(size, 4096u);
    auto pixel = [&](int x, int y) {
        // Rows follow each other without padding. Pixel (3, 16) starts at byte (16 * 32 + 3) * 4 =
        // 2060, and its four bytes are alpha, red, green and blue in that order.
        const auto* p = argb + (y * 32 + x) * 4;
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(pixel(0, 0), (std::vector<int>{0, 0, 0, 0}));                // outside the rounded corner
    EXPECT_EQ(pixel(3, 16), (std::vector<int>{0xff, 0xc5, 0x4c, 0x2f}));   // the accent, opaque
    EXPECT_EQ(pixel(16, 16), (std::vector<int>{0xff, 0xff, 0xff, 0xff}));  // the white dot
    g_variant_unref(bytes);
    g_variant_unref(pixmaps);
    g_variant_unref(props);
}

TEST_F(StatusNotifierTest, ActivateIsTheLeftClick) {
    start_registered();
    auto r = item_call("Activate", g_variant_new("(ii)", 10, 20));
    EXPECT_EQ(r->error, "");
    // The reply alone does not prove that the handler has run, so the count is waited for.
    ASSERT_TRUE(spin_until([&] { return recorded.left_clicks == 1; }));
    // The other actions of the icon are not clicks.
    item_call("SecondaryActivate", g_variant_new("(ii)", 10, 20));
    item_call("Scroll", g_variant_new("(is)", 1, "vertical"));
    item_call("ContextMenu", g_variant_new("(ii)", 10, 20));
    // There is no event to wait for when nothing should happen, so the loop turns for a fixed time
    // in which a wrong click would show up. The replies to the three calls are not examined.
    spin_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recorded.left_clicks, 1);
    EXPECT_TRUE(recorded.items.empty());
}

TEST_F(StatusNotifierTest, LayoutHoldsTheThreeItemsInOrder) {
    start_registered();
    // Only the terminator, which "^as" turns into an empty string array. In dbusmenu an empty list
    // of names asks for all properties.
    const char* no_names[] = {nullptr};
    // Parent 0 is the root of the menu and depth -1 asks for the whole tree below it.
    auto r = menu_call("GetLayout", g_variant_new("(ii^as)", 0, -1, no_names));
    ASSERT_NE(r->value, nullptr) << r->error;
    guint32 revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(r->value, "(u@(ia{sv}av))", &revision, &layout);

    gint32 root_id = -1;
    GVariant* root_props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(layout, "(i@a{sv}@av)", &root_id, &root_props, &children);
    EXPECT_EQ(root_id, 0);
    EXPECT_EQ(printed(root_props), "{'children-display': <'submenu'>}");
    ASSERT_EQ(g_variant_n_children(children), 3u);
    for (gsize i = 0; i < 3; ++i) {
        // Children travel as an array of variants, so each one has to be unboxed before its
        // (ia{sv}av) structure can be read. Both steps return references that the loop releases at
        // its end.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = -1;
        GVariant* props = nullptr;
        GVariant* grandchildren = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grandchildren);
        EXPECT_EQ(id, static_cast<gint32>(i + 1));
        // Exactly a label, enabled and visible: no separator type, no shortcut, no icon.
        const std::string want =
            "{'label': <'" + menu_items[i].label + "'>, 'enabled': <true>, 'visible': <true>}";
        // The whole dictionary is compared as printed text, so an extra property fails the test,
        // and so does a different order of the same ones.
        EXPECT_EQ(printed(props), want);
        EXPECT_EQ(g_variant_n_children(grandchildren), 0u);
        for (GVariant* v : {grandchildren, props, child, boxed}) g_variant_unref(v);
    }
    for (GVariant* v : {children, root_props, layout}) g_variant_unref(v);

    // Hosts that ask item by item get the same labels.
    const gint32 ids[] = {3, 1};
    const char* label_only[] = {"label", nullptr};
    auto group = menu_call(
        "GetGroupProperties",
        g_variant_new("(@ai^as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids, 2, sizeof(gint32)),
                      label_only));
    ASSERT_NE(group->value, nullptr) << group->error;
    EXPECT_EQ(printed(group->value), "([(3, {'label': <'退出'>}), (1, {'label': <'打开设置'>})],)");
}

// One dbusmenu Event call and what must come of it. The item and the error are separate because an
// event can be accepted without choosing anything.
struct EventCase {
    gint32 id;
    const char* event;
    const char* expected_item;  // nullptr: no item chosen
    // Whether the call itself must be answered with a D-Bus error.
    bool error;
};

class StatusNotifierEvents : public StatusNotifierTest, public ::testing::WithParamInterface<EventCase> {};

// Sends the event of the case to a registered tray. An expected item is waited for, and the exact
// comparison then rejects a second one. Where none is expected the loop turns for 100 ms and the
// list must still be empty. No case may count as a left click on the icon.
TEST_P(StatusNotifierEvents, ReachTheMenuHandler) {
    const auto& c = GetParam();
    start_registered();
    auto r = menu_call("Event", g_variant_new("(isvu)", c.id, c.event, g_variant_new_int32(0), 0u));
    EXPECT_EQ(!r->error.empty(), c.error) << r->error;
    if (c.expected_item != nullptr) {
        ASSERT_TRUE(spin_until([&] { return !recorded.items.empty(); }));
        EXPECT_EQ(recorded.items, std::vector<std::string>{c.expected_item});
    } else {
        spin_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(recorded.items.empty());
    }
    EXPECT_EQ(recorded.left_clicks, 0);
}

// Ids 1 to 3 are the menu entries. Hovering over one is a valid event that chooses nothing, and so
// is a click on the root, id 0. Id 4 lies just past the last entry and must be refused with an
// error.
INSTANTIATE_TEST_SUITE_P(Tray, StatusNotifierEvents,
                         ::testing::Values(EventCase{1, "clicked", "show_settings", false},
                                           EventCase{2, "clicked", "start_capture", false},
                                           EventCase{3, "clicked", "quit", false},
                                           EventCase{1, "hovered", nullptr, false},
                                           EventCase{0, "clicked", nullptr, false},
                                           EventCase{4, "clicked", nullptr, true}));

TEST_F(StatusNotifierTest, RegistrationIsRenewedWheneverAWatcherAppears) {
    // No watcher yet: the XEmbed icon stands in, even with no notification area to dock into.
    tray = std::make_unique<LinuxTray>();
    ASSERT_TRUE(tray->create(menu_items, recording(recorded)));
    ASSERT_TRUE(spin_until([&] { return tray->shown() == LinuxTray::Shown::XEmbedIcon; }));
    EXPECT_FALSE(tray->xembed_icon()->embedded());
    // Read before a watcher exists and compared with the second registration further down, which
    // shows that the item keeps one bus name while watchers come and go.
    bus_name = tray->status_notifier_item()->bus_name();

    watcher = std::make_unique<TestWatcher>();
    watcher->own();
    // The registration reaches the watcher before the tray has its answer, so the tray's change of
    // state is waited for separately.
    ASSERT_TRUE(spin_until([&] { return watcher->registrations.size() == 1; }));
    ASSERT_TRUE(spin_until([&] { return tray->shown() == LinuxTray::Shown::StatusNotifierItem; }));
    EXPECT_FALSE(tray->xembed_icon()->visible());

    // The panel quits: back to the XEmbed icon. It comes back: registered again.
    watcher->release();
    ASSERT_TRUE(spin_until([&] { return tray->shown() == LinuxTray::Shown::XEmbedIcon; }));
    watcher->own();
    ASSERT_TRUE(spin_until([&] { return watcher->registrations.size() == 2; }));
    EXPECT_EQ(watcher->registrations[1].service, bus_name);
    ASSERT_TRUE(spin_until([&] { return tray->shown() == LinuxTray::Shown::StatusNotifierItem; }));

    // And the item still answers.
    item_call("Activate", g_variant_new("(ii)", 0, 0));
    EXPECT_TRUE(spin_until([&] { return recorded.left_clicks == 1; }));
}

// The owner is looked up through the fixture's peer connection, which stays open when the tray
// goes. The first lookup shows that the name was held, so the empty answer afterwards comes from
// the tray's destruction.
TEST_F(StatusNotifierTest, DestroyingTheTrayGivesUpTheName) {
    start_registered();
    ASSERT_FALSE(owner_of(bus_name).empty());
    tray.reset();
    // Watchers drop an item whose name has no owner: that removes the icon.
    EXPECT_TRUE(spin_until([&] { return owner_of(bus_name).empty(); }));
}

// --- the XEmbed icon in a real notification area -----------------------------

// Runs xdotool as a user's input would arrive, and waits for it to finish.
void xdotool(const std::vector<std::string>& args) {
    // GLib wants an array of mutable pointers ending in null. The entries point into args, which
    // outlives the call because g_spawn_sync returns only when the program has finished.
    std::vector<gchar*> argv{const_cast<gchar*>("xdotool")};
    for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    gint status = 0;
    GError* error = nullptr;
    // The main loop stands still while this blocks. GTK handles the resulting input only when the
    // caller spins the loop afterwards.
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                      &status, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
}

struct Point {
    int x;
    int y;
};

// The middle of widget on the screen.
Point screen_centre(GtkWidget* widget) {
    // Adds the toplevel's origin on the screen, the widget's offset inside it and half the
    // widget's size. The toplevel must be realized, as it has no GdkWindow to ask before that.
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int ox = 0;
    int oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    int wx = 0;
    int wy = 0;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &wx, &wy);
    // With the toplevel at 100,40, the widget 4,30 inside it and 160 x 24 in size, the result is
    // 100 + 4 + 80 = 184 and 40 + 30 + 12 = 82.
    return {ox + wx + gtk_widget_get_allocated_width(widget) / 2,
            oy + wy + gtk_widget_get_allocated_height(widget) / 2};
}

// The mapped toplevel of the given GTK type, or null: the docked icon is a
// GtkTrayIcon, an open menu sits in a popup window.
GtkWidget* mapped_toplevel(bool (*matches)(GtkWidget*)) {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = all; l != nullptr; l = l->next) {
        auto* w = GTK_WIDGET(l->data);
        if (gtk_widget_get_mapped(w) && matches(w)) found = w;
    }
    // The list belongs to the caller but the windows in it do not, so only the list is freed and
    // the returned widget is borrowed.
    g_list_free(all);
    return found;
}

bool is_tray_icon(GtkWidget* w) {
    // Compared by name because GTK has no public type macro for this class.
    return std::string_view(G_OBJECT_TYPE_NAME(w)) == "GtkTrayIcon";
}

bool holds_menu(GtkWidget* w) {
    // Toplevels without a child also pass through here, hence the null check. The cast to GtkBin
    // holds because GTK's toplevels are GtkWindows.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    return child != nullptr && GTK_IS_MENU(child);
}

// The popup must be one that holds_menu() accepted, since its child is taken to be the menu. The
// items come in menu order and remain owned by it.
std::vector<GtkWidget*> menu_items_of(GtkWidget* popup) {
    std::vector<GtkWidget*> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(popup))));
    for (GList* l = children; l != nullptr; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(children);
    return out;
}

// trayer: a small panel that is nothing but an XEmbed notification area.
class XembedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

    void SetUp() override {
        const char* argv[] = {"trayer",  "--edge",   "top", "--align",       "left",  "--widthtype",
                              "request", "--height", "32",  "--SetDockType", "false", nullptr};
        GError* error = nullptr;
        // DO_NOT_REAP_CHILD keeps trayer a direct child of this process, which the waitpid in
        // TearDown depends on. SEARCH_PATH finds it through PATH.
        ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                           G_SPAWN_STDERR_TO_DEV_NULL),
                                  nullptr, nullptr, &trayer, &error))
            << error->message;
    }
    void TearDown() override {
        tray.reset();
        // The id stays 0 when the spawn failed, and kill(0, ...) would signal the test's own
        // process group.
        if (trayer > 0) {
            kill(trayer, SIGTERM);
            // Waits until this trayer has really ended, so that it does not overlap with the one
            // the next test starts, and leaves no zombie behind.
            waitpid(trayer, nullptr, 0);
        }
        spin_for(std::chrono::milliseconds(50));
    }

    // The tray docks into trayer; no StatusNotifierWatcher runs.
    GtkWidget* docked_icon() {
        tray = std::make_unique<LinuxTray>();
        EXPECT_TRUE(tray->create(menu_items, recording(recorded)));
        // These checks are EXPECT because ASSERT cannot be used in a function that returns a
        // value. Callers therefore assert that the icon is not null.
        EXPECT_TRUE(spin_until([&] { return tray->xembed_icon()->embedded(); })) << "never docked";
        EXPECT_EQ(tray->shown(), LinuxTray::Shown::XEmbedIcon);
        GtkWidget* icon = nullptr;
        EXPECT_TRUE(spin_until([&] {
            icon = mapped_toplevel(is_tray_icon);
            // A widget that has not been laid out yet reports a width of 1. Waiting for more makes
            // sure screen_centre() computes from the real size.
            return icon != nullptr && gtk_widget_get_allocated_width(icon) > 1;
        }));
        return icon;
    }

    void click(Point at, int button) {
        xdotool({"mousemove", std::to_string(at.x), std::to_string(at.y), "click", std::to_string(button)});
    }

    GPid trayer = 0;
    std::unique_ptr<LinuxTray> tray;
    Recorded recorded;
};

TEST_F(XembedTest, LeftClickOnTheDockedIconIsTheClick) {
    GtkWidget* icon = docked_icon();
    ASSERT_NE(icon, nullptr);
    // The click is the release of the button, not the press.
    const Point at = screen_centre(icon);
    // Press and release are sent by separate xdotool runs, which leaves a time between them in
    // which the count must still be 0.
    xdotool({"mousemove", std::to_string(at.x), std::to_string(at.y), "mousedown", "1"});
    spin_for(std::chrono::milliseconds(200));
    EXPECT_EQ(recorded.left_clicks, 0);
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(spin_until([&] { return recorded.left_clicks == 1; }));
    click(at, 2);  // the middle button is no click
    spin_for(std::chrono::milliseconds(200));
    EXPECT_EQ(recorded.left_clicks, 1);
    EXPECT_EQ(mapped_toplevel(holds_menu), nullptr) << "a left click opened the menu";
    EXPECT_TRUE(recorded.items.empty());
}

TEST_F(XembedTest, RightClickOpensTheMenuAndItsItemsReachTheHandler) {
    GtkWidget* icon = docked_icon();
    ASSERT_NE(icon, nullptr);
    click(screen_centre(icon), 3);
    GtkWidget* popup = nullptr;
    ASSERT_TRUE(spin_until([&] { return (popup = mapped_toplevel(holds_menu)) != nullptr; })) << "no menu";
    const auto items = menu_items_of(popup);
    ASSERT_EQ(items.size(), 3u);
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The popup must show the same labels in the same order as the list given to create(),
        // without separators in between.
        EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[i])), menu_items[i].label);
        EXPECT_TRUE(gtk_widget_get_sensitive(items[i]));
        EXPECT_FALSE(GTK_IS_SEPARATOR_MENU_ITEM(items[i]));
    }
    EXPECT_EQ(recorded.left_clicks, 0);

    // Let the menu settle under the pointer, then pick the second item.
    spin_until([&] { return gtk_widget_get_allocated_height(items[1]) > 1; });
    // An item with a real height can still be in a menu that has just popped up under the pointer,
    // so the pointer moves on only after a pause.
    spin_for(std::chrono::milliseconds(300));
    click(screen_centre(items[1]), 1);
    ASSERT_TRUE(spin_until([&] { return !recorded.items.empty(); }));
    // Item 1 of the popup is the second entry, so its id and not its label must arrive, and only
    // once.
    EXPECT_EQ(recorded.items, std::vector<std::string>{"start_capture"});
    EXPECT_TRUE(spin_until([&] { return mapped_toplevel(holds_menu) == nullptr; })) << "menu stayed open";
    EXPECT_EQ(recorded.left_clicks, 0);
}

TEST_F(XembedTest, TheIconLeavesTheAreaWhenAWatcherTakesOver) {
    GtkWidget* icon = docked_icon();
    ASSERT_NE(icon, nullptr);
    TestWatcher watcher;
    watcher.own();
    ASSERT_TRUE(spin_until([&] { return tray->shown() == LinuxTray::Shown::StatusNotifierItem; }));
    // The tray's own state changes first. The docked window goes away through the main loop, so
    // its disappearance is waited for separately.
    EXPECT_TRUE(spin_until([&] { return mapped_toplevel(is_tray_icon) == nullptr; }));
    watcher.release();
    // Both are required: the icon has to be embedded in trayer again and its window has to be
    // mapped, otherwise nothing would be visible in the panel.
    EXPECT_TRUE(spin_until(
        [&] { return tray->xembed_icon()->embedded() && mapped_toplevel(is_tray_icon) != nullptr; }));
}

}  // namespace
}  // namespace vorel
