/*
 * Tests taking a screenshot through the desktop portal, with both the bus and the portal replaced
 * by the test's own. PrivateBus starts a dbus-daemon, FakePortal claims the portal's name on it
 * from its own thread, and PortalScreenshot connects as the client. A call gets a request path at
 * once and its outcome later as a signal naming a picture file, which the client reads and
 * deletes. The order matters: the bus comes first, then the portal, then take(), since the call
 * needs an owner for the name.
 */
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/linux/screen/portal_screen.hpp"
#include "platform/linux/screen/portal_screenshot.hpp"
#include "support/png.hpp"

namespace vorel {
namespace {

using linux_backend::PortalScreenshot;
namespace fs = std::filesystem;

// A D-Bus daemon of the test's own, so that the fake portal below owns the
// portal's name without touching the session's. It starts no services: the
// real portal, where installed, must not answer in the fake's place.
constexpr const char* bus_config = R"(<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>)";

// A step that fails returns early and leaves address empty, which SetUp checks. The destructor
// copes with a start that got only part of the way.
class PrivateBus {
public:
    PrivateBus() {
        gchar* config = nullptr;
        const gint fd = g_file_open_tmp("vorel-bus-XXXXXX.conf", &config, nullptr);
        if (fd < 0) return;
        close(fd);
        m_config = config;
        g_free(config);
        if (!g_file_set_contents(m_config.c_str(), bus_config, -1, nullptr)) return;
        const std::string config_option = "--config-file=" + m_config;
        // --nofork keeps the daemon in the process that was spawned, so m_pid is the one to end
        // later. The address goes to descriptor 1, the pipe read below.
        const gchar* argv[] = {"dbus-daemon", config_option.c_str(), "--nofork", "--print-address=1",
                               nullptr};
        gint out = -1;
        if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                                      nullptr, nullptr, &m_pid, nullptr, &out, nullptr, nullptr)) {
            return;
        }
        // Reading up to the newline waits until the daemon has printed its address. If it dies
        // first, the pipe ends and the line stays empty.
        std::string line;
        char c = 0;
        while (read(out, &c, 1) == 1 && c != '\n') line += c;
        close(out);
        address = line;
    }
    ~PrivateBus() {
        if (!m_config.empty()) g_unlink(m_config.c_str());
        if (m_pid != 0) {
            kill(m_pid, SIGTERM);
            g_spawn_close_pid(m_pid);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    std::string address;

private:
    std::string m_config;
    GPid m_pid = 0;
};

// Silent gives the request path and then no outcome. Refuse and Fail answer with codes 1 and 2.
// Picture and NotAnImage behave alike here, with code 0; what differs is the content the test put
// in the file.
enum class Behaviour { Silent, Refuse, Fail, Picture, NotAnImage };

constexpr const char* portal_xml = R"(<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
</node>)";

// Answers Screenshot as the real portal does: the request's path as the
// method's reply, the outcome later as a Response signal on that path.
class FakePortal {
public:
    // Waits until the thread has asked for the name, so a client used after this finds the portal;
    // m_loop is set by then too, as the destructor needs.
    FakePortal(const std::string& address, Behaviour behaviour, std::string file)
        : m_behaviour(behaviour), m_file(std::move(file)) {
        m_thread = std::thread([this, address] { run(address); });
        while (!m_ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~FakePortal() {
        g_main_loop_quit(m_loop);
        m_thread.join();
    }
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    // Atomic because they change on other threads than the test's. interactive_asked starts true,
    // and a call without the option also counts as interactive, so false proves the client sent
    // the option as false.
    std::atomic<int> calls{0};
    std::atomic<int> closed{0};
    std::atomic<bool> interactive_asked{true};

private:
    void run(const std::string& address) {
        // GDBus delivers method calls to the context that was the thread's default when the object
        // was registered. Pushing this one first makes on_call run in the loop below, on this
        // thread.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        m_loop = g_main_loop_new(context, FALSE);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(portal_xml, nullptr);
        static const GDBusInterfaceVTable vtable{&FakePortal::on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
        // Request.Close on any request path: the client gave up.
        g_dbus_connection_add_filter(
            bus,
            +[](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
                const char* member = g_dbus_message_get_member(message);
                const char* iface = g_dbus_message_get_interface(message);
                if (incoming && member != nullptr && iface != nullptr && g_str_equal(member, "Close") &&
                    g_str_equal(iface, "org.freedesktop.portal.Request")) {
                    // Filters run on GDBus's worker thread, and see the call even though no object
                    // exists on the request paths.
                    ++static_cast<FakePortal*>(data)->closed;
                }
                return message;
            },
            this, nullptr);
        // The object is registered before the name is claimed, so a caller that finds the name
        // finds the method too.
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "RequestName",
                                    g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        m_bus = bus;
        m_ready = true;
        g_main_loop_run(m_loop);
        g_dbus_node_info_unref(node);
        g_object_unref(bus);
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakePortal*>(data);
        ++self->calls;
        const gchar* parent = nullptr;
        GVariant* options = nullptr;
        g_variant_get(parameters, "(&s@a{sv})", &parent, &options);
        const gchar* token = "t";
        g_variant_lookup(options, "handle_token", "&s", &token);
        gboolean interactive = TRUE;
        g_variant_lookup(options, "interactive", "b", &interactive);
        self->interactive_asked = interactive != FALSE;
        // The path is derived from the caller's unique name and token, so the caller can work it
        // out ahead of the reply: sender :1.5 and token t give a path ending in request/1_5/t.
        std::string path =
            std::string("/org/freedesktop/portal/desktop/request/") + (sender + 1) + "/" + token;
        for (auto& ch : path) {
            if (ch == '.') ch = '_';
        }
        // token points into options, so path must be built before this release.
        g_variant_unref(options);
        // The reply leaves before the signal on the same connection, so the caller learns the path
        // first.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));

        guint32 code = 0;
        switch (self->m_behaviour) {
            case Behaviour::Silent:
                return;
            case Behaviour::Refuse:
                code = 1;
                break;
            case Behaviour::Fail:
                code = 2;
                break;
            case Behaviour::Picture:
            case Behaviour::NotAnImage:
                break;
        }
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        if (!self->m_file.empty()) {
            gchar* uri = g_filename_to_uri(self->m_file.c_str(), nullptr, nullptr);
            g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri));
            g_free(uri);
        }
        // Addressed to the caller alone; g_variant_new also uses up the builder, so nothing is
        // left to free.
        g_dbus_connection_emit_signal(bus, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(ua{sv})", code, &results), nullptr);
    }

    Behaviour m_behaviour;
    std::string m_file;
    std::thread m_thread;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_bus = nullptr;
    std::atomic<bool> m_ready{false};
};

class PortalScreenshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
        // mkdtemp writes the real name over the Xs, so this must be a writable array.
        char name[] = "/tmp/vorel-portal-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        file = (dir / "screenshot.png").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    PrivateBus bus;
    fs::path dir;
    std::string file;
};

// A 3 x 2 picture whose every pixel differs.
std::vector<std::uint8_t> picture_pixels() {
    // Alpha runs from 255 down to 55, so an exact match shows that alpha is neither dropped nor
    // multiplied into the colours.
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 6; ++i) {
        rgba.insert(rgba.end(),
                    {static_cast<std::uint8_t>(10 * i), static_cast<std::uint8_t>(200 - i),
                     static_cast<std::uint8_t>(7 * i + 1), static_cast<std::uint8_t>(255 - 40 * i)});
    }
    return rgba;
}

TEST_F(PortalScreenshotTest, ThePictureIsReadIntoMemoryAndItsFileDeleted) {
    const auto pixels = picture_pixels();
    auto png = encode_png(pixels, 3, 2, png_tuning(PngPreset::Selection));
    ASSERT_TRUE(png);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // portal names it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    FakePortal portal(bus.address, Behaviour::Picture, file);
    PortalScreenshot screenshot(std::chrono::seconds(10), bus.address);

    auto picture = screenshot.take();
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 3u);
    EXPECT_EQ(picture->height, 2u);
    EXPECT_EQ(picture->rgba, pixels);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(portal.interactive_asked);

    // A second request on the same connection gets its own request path.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    EXPECT_TRUE(screenshot.take());
    EXPECT_EQ(portal.calls, 2);
}

struct Outcome {
    const char* name;
    Behaviour behaviour;
    // Whether a file that is no image exists and is named in the answer; otherwise the answer has
    // no uri.
    bool writes_file;
    const char* message;
};

class PortalScreenshotOutcome : public PortalScreenshotTest, public ::testing::WithParamInterface<Outcome> {};

TEST_P(PortalScreenshotOutcome, FailsWithAClearMessageAndLeavesNoFile) {
    const auto& c = GetParam();
    if (c.writes_file) std::ofstream(file) << "not a picture";
    FakePortal portal(bus.address, c.behaviour, c.writes_file ? file : std::string());
    // Short so that the silent case ends soon. The expected message says 1 second, so 700 ms must
    // not be cut down to 0.
    PortalScreenshot screenshot(std::chrono::milliseconds(700), bus.address);

    const auto started = std::chrono::steady_clock::now();
    auto picture = screenshot.take();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error(), c.message);
    EXPECT_LT(took, std::chrono::seconds(5));
    // This counts in the cases that wrote a file: it must go even when the request was refused.
    EXPECT_FALSE(fs::exists(file));
    if (c.behaviour == Behaviour::Silent) {
        EXPECT_GE(took, std::chrono::milliseconds(700));
        // The portal is told the request is given up.
        for (int i = 0; i < 200 && portal.closed == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Close reaches the portal through the daemon and on another thread, so the loop above
        // gives it up to 200 x 5 ms = 1 s.
        EXPECT_EQ(portal.closed, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Portal, PortalScreenshotOutcome,
    ::testing::Values(Outcome{"never_answers", Behaviour::Silent, false,
                              "The desktop's screenshot portal did not answer within 1 second."},
                      Outcome{"refuses", Behaviour::Refuse, false, "The desktop refused the screenshot."},
                      Outcome{"refuses_after_writing", Behaviour::Refuse, true,
                              "The desktop refused the screenshot."},
                      Outcome{"fails", Behaviour::Fail, false, "The desktop's screenshot portal failed."},
                      Outcome{"answers_without_a_file", Behaviour::Picture, false,
                              "Unable to read the screenshot the desktop's portal made."},
                      Outcome{"writes_no_picture", Behaviour::NotAnImage, true,
                              "Unable to read the screenshot the desktop's portal made."}),
    [](const auto& info) { return std::string(info.param.name); });

// No FakePortal here, and the bus starts no services, so the name has no owner. The client must
// say this rather than report a timeout.
TEST_F(PortalScreenshotTest, NoPortalOnTheBusIsSaidSo) {
    PortalScreenshot screenshot(std::chrono::seconds(5), bus.address);
    auto picture = screenshot.take();
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error(), "The desktop offers no screenshot portal (xdg-desktop-portal).");
}

}  // namespace
}  // namespace vorel
