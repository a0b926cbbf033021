// The Wayland screen backend on GNOME: headless gnome-shell with two virtual
// monitors of different sizes side by side, xdg-desktop-portal-gnome, and the
// screenshot permission of programs outside a sandbox granted in the
// permission store. Runs inside scripts/wayland-session --compositor gnome.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "capture/desktop_capture.hpp"
#include "platform/linux/glib/gdk_monitors.hpp"
#include "platform/linux/screen/portal_screen.hpp"
#include "platform/linux/screen/portal_screenshot.hpp"
#include "support/gtk_test_util.hpp"
#include "support/monitor_patterns.hpp"
#include "support/png_decode.hpp"

namespace vorel {
namespace {

namespace fs = std::filesystem;
using namespace linux_backend;

// The answer the permission store keeps for programs outside a sandbox.
void store_screenshot_answer(const char* answer) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    const gchar* answers[] = {answer, nullptr};
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
        "org.freedesktop.impl.portal.PermissionStore", "SetPermission",
        g_variant_new("(sbss^as)", "screenshot", TRUE, "screenshot", "", answers), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    ASSERT_NE(reply, nullptr) << error->message;
    g_variant_unref(reply);
}

class GnomeCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

    void SetUp() override {
        if (!testing::in_compositor_session("gnome")) {
            GTEST_SKIP() << "runs in scripts/wayland-session --compositor gnome";
        }
    }
    void TearDown() override {
        for (auto* w : m_windows) gtk_widget_destroy(w);
    }

    PortalScreenshot m_portal;
    std::vector<GtkWidget*> m_windows;
};

TEST_F(GnomeCapture, PortalCaptureShowsEachMonitorsPixels) {
    const auto monitors = logical_monitors(gdk_display_get_default());
    ASSERT_EQ(monitors.size(), 2u) << "the session must have two monitors";
    ASSERT_TRUE(testing::cover_monitors(monitors, m_windows));
    const auto displays = in_desktop_pixels(monitors);
    ASSERT_EQ(displays[1].x, static_cast<std::int32_t>(displays[0].width)) << "side by side";
    PictureScreenCapture screen([] { return logical_monitors(gdk_display_get_default()); },
                                [this] { return m_portal.take(); });

    const SelectionRect whole{0, 0, displays[0].width + displays[1].width,
                              std::max(displays[0].height, displays[1].height)};
    std::size_t left_off = 0;
    std::size_t right_off = 0;
    // gnome-shell shows a window a few frames after it is mapped.
    ASSERT_TRUE(testing::spin_until(
        [&] {
            auto grabbed = capture_screen_region(screen, {0, 0}, whole, PngPreset::Selection);
            if (!grabbed) return false;
            const auto picture = testing::decode_png(*grabbed->pngBytes);
            if (!picture || picture->width != whole.width || picture->height != whole.height) return false;
            left_off =
                testing::pattern_differences(*picture, 0, 0, 0, displays[0].width, displays[0].height).count;
            right_off = testing::pattern_differences(*picture, 1, static_cast<std::uint32_t>(displays[1].x),
                                                     0, displays[1].width, displays[1].height)
                            .count;
            return left_off == 0 && right_off == 0;
        },
        std::chrono::seconds(30)))
        << "pixels off the pattern: " << left_off << " on the left monitor, " << right_off << " on the right";

    // gnome-shell writes the portal's picture into the home folder; it is gone.
    for (const auto& entry : fs::recursive_directory_iterator(std::getenv("HOME"))) {
        EXPECT_NE(entry.path().extension(), ".png") << entry.path();
    }
}

TEST_F(GnomeCapture, AStoredNoIsToldApartFromABrokenPortal) {
    store_screenshot_answer("no");
    const auto taken = m_portal.take();
    store_screenshot_answer("yes");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(),
              "The desktop refused the screenshot: its permission store says no to screenshots by programs outside "
              "a sandbox. Remove that answer (table screenshot, entry screenshot, e.g. with flatpak "
              "permission-remove screenshot screenshot) to be asked again.");
    EXPECT_TRUE(m_portal.take());
}

// The question xdg-desktop-portal asks before the first screenshot, answered
// as a user would: its dialog opens with the keys on "Deny", and Return there
// answers no. The portal keeps that answer; the message says so, then and at
// every later capture.
TEST_F(GnomeCapture, TheFirstQuestionAnsweredNoIsToldAsARefusal) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    GVariant* removed = g_dbus_connection_call_sync(
        bus, "org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
        "org.freedesktop.impl.portal.PermissionStore", "DeletePermission",
        g_variant_new("(sss)", "screenshot", "screenshot", ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    g_object_unref(bus);
    ASSERT_NE(removed, nullptr);
    g_variant_unref(removed);

    std::atomic<bool> answered = false;
    std::optional<Result<platform::DecodedImage>> taken;
    std::thread asking([&] {
        taken = m_portal.take();
        answered = true;
    });
    // Return goes to whatever window has the keys; until the dialog is up, to none.
    for (int i = 0; i < 20 && !answered; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (!answered) ASSERT_TRUE(std::system(VOREL_GNOME_DESKTOP " press Return") == 0);
    }
    asking.join();
    const auto again = m_portal.take();
    store_screenshot_answer("yes");
    ASSERT_TRUE(taken.has_value());
    ASSERT_FALSE(*taken);
    EXPECT_NE(taken->error().find("its permission store says no"), std::string::npos) << taken->error();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), taken->error());
}

}  // namespace
}  // namespace vorel
