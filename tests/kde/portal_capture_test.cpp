// The Wayland screen backend on KDE Plasma's compositor: headless KWin with two
// outputs side by side and xdg-desktop-portal-kde. KWin has no screencopy for
// grim, so the capture is compared with the patterns the test itself shows,
// pixel for pixel. Runs inside scripts/wayland-session --compositor kwin.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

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

using Box = testing::PatternDifference;

// xdg-desktop-portal-kde draws the pointer into its picture, in the middle of
// the first output where KWin puts it: a spot no larger than a cursor.
bool at_most_a_pointer(const Box& box) {
    return box.width() <= 32 && box.height() <= 32;
}

class KwinCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

    void SetUp() override {
        if (!testing::in_compositor_session("kwin")) {
            GTEST_SKIP() << "runs in scripts/wayland-session --compositor kwin";
        }
    }
    void TearDown() override {
        for (auto* w : m_windows) gtk_widget_destroy(w);
    }

    PortalScreenshot m_portal;
    std::vector<GtkWidget*> m_windows;
};

TEST_F(KwinCapture, PortalCaptureShowsEachMonitorsPixels) {
    const auto monitors = logical_monitors(gdk_display_get_default());
    ASSERT_EQ(monitors.size(), 2u) << "the session must have two outputs";
    ASSERT_TRUE(testing::cover_monitors(monitors, m_windows));
    const auto displays = in_desktop_pixels(monitors);
    PictureScreenCapture screen([] { return logical_monitors(gdk_display_get_default()); },
                                [this] { return m_portal.take(); });

    // KWin may show a window a few frames after it is mapped.
    const SelectionRect whole{0, 0, static_cast<std::uint32_t>(displays[1].x) + displays[1].width,
                              displays[0].height};
    std::optional<testing::DecodedPng> picture;
    Box left_off;
    Box right_off;
    ASSERT_TRUE(testing::spin_until(
        [&] {
            auto grabbed = capture_screen_region(screen, {0, 0}, whole, PngPreset::Selection);
            if (!grabbed) return false;
            picture = testing::decode_png(*grabbed->pngBytes);
            if (!picture || picture->width != whole.width || picture->height != whole.height) return false;
            left_off = testing::pattern_differences(*picture, 0, 0, 0, displays[0].width, displays[0].height);
            right_off = testing::pattern_differences(*picture, 1, static_cast<std::uint32_t>(displays[1].x),
                                                     0, displays[1].width, displays[1].height);
            return at_most_a_pointer(left_off) && right_off.empty();
        },
        std::chrono::seconds(30)))
        << "pixels off the pattern: " << left_off.width() << "x" << left_off.height()
        << " on the left monitor, " << right_off.width() << "x" << right_off.height() << " on the right";

    // xdg-desktop-portal-kde writes its picture into ~/Pictures; it is gone.
    const fs::path pictures = fs::path(std::getenv("HOME")) / "Pictures";
    EXPECT_TRUE(!fs::exists(pictures) || fs::is_empty(pictures));
}

}  // namespace
}  // namespace vorel
