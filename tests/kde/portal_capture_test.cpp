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
#include "platform/linux/gdk_monitors.hpp"
#include "platform/linux/portal_screen.hpp"
#include "platform/linux/portal_screenshot.hpp"
#include "support/gtk_test_util.hpp"
#include "support/monitor_patterns.hpp"
#include "support/png_decode.hpp"

namespace vorel {
namespace {

namespace fs = std::filesystem;
using namespace linux_backend;

// The box around the pixels of the picture's part at (left, top) that differ
// from the pattern monitor i shows there; empty when none does.
struct Box {
    std::uint32_t left = UINT32_MAX, top = UINT32_MAX, right = 0, bottom = 0;
    [[nodiscard]] bool empty() const { return right == 0; }
    [[nodiscard]] std::uint32_t width() const { return empty() ? 0 : right - left; }
    [[nodiscard]] std::uint32_t height() const { return empty() ? 0 : bottom - top; }
};

Box differences(const testing::DecodedPng& picture, int monitor, std::uint32_t left, std::uint32_t top,
                std::uint32_t width, std::uint32_t height) {
    Box box;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto* p = picture.pixel(left + x, top + y);
            const auto want = testing::pattern(monitor, static_cast<int>(x), static_cast<int>(y));
            if (p[0] == want[0] && p[1] == want[1] && p[2] == want[2] && p[3] == 255) continue;
            box.left = std::min(box.left, x);
            box.top = std::min(box.top, y);
            box.right = std::max(box.right, x + 1);
            box.bottom = std::max(box.bottom, y + 1);
        }
    }
    return box;
}

// xdg-desktop-portal-kde draws the pointer into its picture, in the middle of
// the first output where KWin puts it: a spot no larger than a cursor.
bool at_most_a_pointer(const Box& box) {
    return box.width() <= 32 && box.height() <= 32;
}

class KwinCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

    void SetUp() override {
        const char* compositor = std::getenv("VOREL_COMPOSITOR");
        if (display_kind(gdk_display_get_default()) != DisplayKind::Wayland || compositor == nullptr ||
            std::string(compositor) != "kwin") {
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
            left_off = differences(*picture, 0, 0, 0, displays[0].width, displays[0].height);
            right_off = differences(*picture, 1, static_cast<std::uint32_t>(displays[1].x), 0,
                                    displays[1].width, displays[1].height);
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
