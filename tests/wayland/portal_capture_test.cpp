// The Wayland screen backend against a real compositor: headless sway with
// two outputs of different scales, xdg-desktop-portal-wlr, and grim as the
// compositor's own picture to compare with. Runs inside scripts/wayland-session.

#include <gtest/gtest.h>

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

#include "capture/desktop_capture.hpp"
#include "platform/linux/glib/gdk_monitors.hpp"
#include "platform/linux/screen/portal_screen.hpp"
#include "platform/linux/screen/portal_screenshot.hpp"
#include "platform/linux/screen/wlr_screencopy.hpp"
#include "support/gtk_test_util.hpp"
#include "support/monitor_patterns.hpp"
#include "support/png_decode.hpp"
#include "support/png_read.hpp"

namespace vorel {
namespace {

namespace fs = std::filesystem;
using namespace linux_backend;

std::optional<testing::DecodedPng> read_png(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto png = testing::decode_png(bytes);
    if (!png || png->bit_depth != 8 ||
        (png->color_type != PNG_COLOR_TYPE_RGBA && png->color_type != PNG_COLOR_TYPE_RGB))
        return std::nullopt;
    return png;
}

class WaylandCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

    void SetUp() override {
        if (display_kind(gdk_display_get_default()) != DisplayKind::Wayland)
            GTEST_SKIP() << "not a Wayland session";
        char name[] = "/tmp/vorel-wayland-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        m_dir = name;
    }
    void TearDown() override {
        for (auto* w : m_windows) gtk_widget_destroy(w);
        if (!m_dir.empty()) fs::remove_all(m_dir);
    }

    // A fullscreen window on every monitor, each painting its own pattern.
    void cover_monitors(const std::vector<LogicalMonitor>& monitors) {
        ASSERT_TRUE(testing::cover_monitors(monitors, m_windows));
        testing::spin_for(std::chrono::milliseconds(700));
    }

    Result<CurrentCapture> grab(const SelectionRect& rect, CaptureOrigin origin) {
        PictureScreenCapture screen([] { return logical_monitors(gdk_display_get_default()); },
                                    [this] { return m_portal.take(); });
        return capture_screen_region(screen, origin, rect, PngPreset::Selection);
    }

    std::optional<testing::DecodedPng> grim() {
        const auto path = m_dir / "grim.png";
        const std::string command = "grim " + path.string();
        gint status = 0;
        if (!g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr) || status != 0)
            return std::nullopt;
        return read_png(path);
    }

    PortalScreenshot m_portal;
    fs::path m_dir;
    std::vector<GtkWidget*> m_windows;
};

std::array<std::uint8_t, 4> rgba_at(const testing::DecodedPng& png, std::int64_t x, std::int64_t y) {
    if (png.color_type == PNG_COLOR_TYPE_RGBA) {
        const auto* p = png.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
        return {p[0], p[1], p[2], p[3]};
    }
    const auto* p =
        png.rgba.data() + (static_cast<std::size_t>(y) * png.width + static_cast<std::size_t>(x)) * 3;
    return {p[0], p[1], p[2], 255};
}

// Counts the pixels of ours that differ from grim's picture at the same place.
std::size_t differences(const testing::DecodedPng& ours, const testing::DecodedPng& theirs, std::int64_t left,
                        std::int64_t top) {
    std::size_t count = 0;
    for (std::uint32_t y = 0; y < ours.height; ++y) {
        for (std::uint32_t x = 0; x < ours.width; ++x) {
            const std::int64_t tx = left + x;
            const std::int64_t ty = top + y;
            std::array<std::uint8_t, 4> want{0, 0, 0, 0};
            if (tx >= 0 && ty >= 0 && tx < theirs.width && ty < theirs.height) want = rgba_at(theirs, tx, ty);
            if (rgba_at(ours, x, y) != want) ++count;
        }
    }
    return count;
}

TEST_F(WaylandCapture, PortalCaptureEqualsTheCompositorsOwnPicture) {
    const auto monitors = logical_monitors(gdk_display_get_default());
    ASSERT_EQ(monitors.size(), 2u) << "the session must have two outputs";
    ASSERT_NE(monitors[0].scale, monitors[1].scale) << "the outputs must differ in scale";
    cover_monitors(monitors);

    const auto displays = in_desktop_pixels(monitors);
    std::int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
    for (const auto& d : displays) {
        left = std::min<std::int64_t>(left, d.x);
        top = std::min<std::int64_t>(top, d.y);
        right = std::max<std::int64_t>(right, d.x + std::int64_t{d.width});
        bottom = std::max<std::int64_t>(bottom, d.y + std::int64_t{d.height});
    }
    const CaptureOrigin origin{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)};

    // Each monitor shows its pattern. At the picture's scale its device pixels
    // are there as they are; a monitor at a lower scale comes upscaled and
    // smoothed, so there the pattern only has to be present. Windows may take
    // a few frames to be drawn at their monitor's scale.
    auto shows_patterns = [&](const testing::DecodedPng& picture) {
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            const int factor = desktop_scale(monitors) / monitors[i].scale;
            const auto& d = displays[i];
            std::set<std::array<std::uint8_t, 4>> colours;
            for (int k = 0; k < 50; ++k) {
                const int x = 3 + k * 7;
                const int y = 5 + k * 3;
                const auto got = rgba_at(picture, d.x - left + x * factor, d.y - top + y * factor);
                colours.insert(got);
                const auto want = testing::pattern(static_cast<int>(i), x, y);
                if (factor == 1 && std::array{got[0], got[1], got[2]} != want) return false;
            }
            if (colours.size() <= 25) return false;
        }
        return true;
    };
    std::optional<testing::DecodedPng> theirs;
    ASSERT_TRUE(testing::spin_until(
        [&] {
            theirs = grim();
            return theirs && theirs->width == right - left && theirs->height == bottom - top &&
                   shows_patterns(*theirs);
        },
        std::chrono::seconds(20)))
        << "the outputs never showed the test's patterns";

    auto whole = grab(
        {0, 0, static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)}, origin);
    ASSERT_TRUE(whole) << whole.error();
    const auto ours = testing::decode_png(*whole->pngBytes);
    ASSERT_TRUE(ours);
    EXPECT_EQ(differences(*ours, *theirs, 0, 0), 0u);
    // xdg-desktop-portal-wlr writes its picture to one fixed file; it is gone.
    EXPECT_FALSE(fs::exists("/tmp/out.png"));

    // A part across both monitors and the gap beside the lower one.
    const SelectionRect part{static_cast<std::int32_t>(displays[1].x - left) - 301, 17, 640, 900};
    auto piece = grab(part, origin);
    ASSERT_TRUE(piece) << piece.error();
    const auto ours_part = testing::decode_png(*piece->pngBytes);
    ASSERT_TRUE(ours_part);
    ASSERT_EQ(ours_part->width, part.width);
    EXPECT_EQ(differences(*ours_part, *theirs, part.x, part.y), 0u);
}

// The compositor's own copy, without the portal: each monitor's device pixels
// at their place on the desktop grid, a monitor at a lower scale enlarged pixel
// by pixel, and nothing where no monitor is.
TEST_F(WaylandCapture, ScreencopyGivesEveryMonitorsOwnPixelsOnTheDesktopGrid) {
    const auto monitors = logical_monitors(gdk_display_get_default());
    ASSERT_EQ(monitors.size(), 2u) << "the session must have two outputs";
    ASSERT_NE(monitors[0].scale, monitors[1].scale) << "the outputs must differ in scale";
    cover_monitors(monitors);
    auto copier = WlrScreencopy::create(gdk_display_get_default());
    ASSERT_NE(copier, nullptr) << "sway offers wlroots' screencopy";

    // Each monitor's own picture from grim, in its device pixels (an RGB file:
    // read by our reader, which its own tests check against libpng).
    std::vector<RgbaPixels> native;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto& m = monitors[i];
        const auto path = m_dir / ("monitor-" + std::to_string(i) + ".png");
        const std::string command = "grim -s " + std::to_string(m.scale) + " -g \"" + std::to_string(m.x) + "," +
                                    std::to_string(m.y) + " " + std::to_string(m.width) + "x" +
                                    std::to_string(m.height) + "\" " + path.string();
        std::optional<RgbaPixels> shot;
        ASSERT_TRUE(testing::spin_until(
            [&] {
                gint status = 0;
                if (!g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr) || status != 0)
                    return false;
                std::ifstream in(path, std::ios::binary);
                const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                                      std::istreambuf_iterator<char>());
                shot = read_simple_png(bytes);
                if (!shot || shot->width != std::uint32_t(m.width * m.scale)) return false;
                const auto* got = shot->rgba.data() + (std::size_t{30} * shot->width + 40) * 4;
                return std::array{got[0], got[1], got[2]} == testing::pattern(static_cast<int>(i), 40, 30);
            },
            std::chrono::seconds(20)))
            << "monitor " << i << " never showed its pattern";
        native.push_back(std::move(*shot));
    }

    auto taken = copier->take();
    ASSERT_TRUE(taken) << taken.error();
    const auto* picture = &taken->picture;
    const auto displays = in_desktop_pixels(monitors);
    std::int64_t left = INT64_MAX, top = INT64_MAX;
    for (const auto& d : displays) {
        left = std::min<std::int64_t>(left, d.x);
        top = std::min<std::int64_t>(top, d.y);
    }
    std::size_t wrong = 0;
    std::size_t outside = 0;
    for (std::uint32_t y = 0; y < picture->height; ++y) {
        for (std::uint32_t x = 0; x < picture->width; ++x) {
            const std::int64_t dx = left + x;
            const std::int64_t dy = top + y;
            const auto* got = picture->rgba.data() + (std::size_t{y} * picture->width + x) * 4;
            std::optional<std::array<std::uint8_t, 4>> want;
            for (std::size_t i = 0; i < displays.size(); ++i) {
                const auto& d = displays[i];
                if (dx < d.x || dy < d.y || dx >= d.x + std::int64_t{d.width} || dy >= d.y + std::int64_t{d.height})
                    continue;
                const int factor = desktop_scale(monitors) / monitors[i].scale;
                const auto* p = native[i].rgba.data() +
                                (std::size_t((dy - d.y) / factor) * native[i].width + std::size_t((dx - d.x) / factor)) * 4;
                want = std::array{p[0], p[1], p[2], p[3]};
            }
            if (!want) {
                if (got[3] != 0) ++outside;
            } else if (std::array{got[0], got[1], got[2], got[3]} != *want) {
                ++wrong;
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(outside, 0u);

    // The monitor at the lower scale also comes as it is: its own pixels, so
    // that a selection on it is not the enlarged copy.
    ASSERT_EQ(taken->own.size(), 1u);
    const std::size_t lower = monitors[0].scale < monitors[1].scale ? 0 : 1;
    const auto& own = taken->own.front();
    EXPECT_EQ(own.area.x, displays[lower].x);
    EXPECT_EQ(own.area.width, displays[lower].width);
    ASSERT_EQ(own.picture->width, native[lower].width);
    ASSERT_EQ(own.picture->height, native[lower].height);
    EXPECT_TRUE(own.picture->pixels == native[lower].rgba);
}

}  // namespace
}  // namespace vorel
