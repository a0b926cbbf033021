/*
 * Paints a known colour pattern over the whole X screen and checks that screen captures bring back
 * exactly those pixels. One function computes the expected colour of a screen point, and both the
 * painting window and the pixel comparison use it, so no reference image is needed. The window has
 * to be up and painted before a capture starts. The first test grabs areas directly, with and
 * without shared memory; the second declares two monitors and follows a region through the app's
 * capture path to a decoded PNG.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "capture/desktop_capture.hpp"
#include "platform/linux/screen/x11_screen.hpp"
#include "support/fakes.hpp"
#include "support/png_decode.hpp"

// Last: Xlib's macros (None, Status, Bool) collide with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vorel {
namespace {

using linux_backend::SharedMemory;
using linux_backend::X11ScreenCapture;

// What the test puts at screen point (x, y).
std::array<std::uint8_t, 3> pattern(std::int64_t x, std::int64_t y) {
    // The casts keep the low 8 bits: point (100, 50) gives 750, 242 and 350, stored as 238, 242
    // and 94. One step right changes red by 7 and one step down by 1, so a grab shifted by a
    // single pixel shows up.
    return {static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(x ^ (y * 3)),
            static_cast<std::uint8_t>(x + y * 5)};
}

// Moves an 8-bit value into the place its visual's mask gives it, dropping low bits when the
// channel is narrower. With mask 0xF800 (shift 11, 5 bits), 238 becomes 29 and then 0xE800; an
// 8-bit mask keeps the value whole. The mask must not be zero.
unsigned long channel_bits(std::uint8_t v, unsigned long mask) {
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    return ((static_cast<unsigned long>(v) >> (8 - std::min(bits, 8))) << shift) & mask;
}

// Covers the whole screen with an override-redirect window whose background
// pixmap holds the pattern, so the server itself keeps it painted.
class PatternWindow {
public:
    PatternWindow() {
        m_display = XOpenDisplay(nullptr);
        // Leaves width and height at 0 and ok() false; the destructor makes the same null check.
        if (m_display == nullptr) return;
        const int screen = DefaultScreen(m_display);
        width = static_cast<std::uint32_t>(DisplayWidth(m_display, screen));
        height = static_cast<std::uint32_t>(DisplayHeight(m_display, screen));
        Visual* visual = DefaultVisual(m_display, screen);
        const auto depth = static_cast<unsigned>(DefaultDepth(m_display, screen));
        const Window root = RootWindow(m_display, screen);

        XImage* image = XCreateImage(m_display, visual, depth, ZPixmap, 0, nullptr, width, height, 32, 0);
        // Has to come from malloc, because XDestroyImage below frees this buffer together with the
        // image. The row size is Xlib's own, worked out from the width and the 32-bit padding.
        image->data = static_cast<char*>(std::malloc(std::size_t(image->bytes_per_line) * height));
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                const auto p = pattern(x, y);
                XPutPixel(image, static_cast<int>(x), static_cast<int>(y),
                          channel_bits(p[0], visual->red_mask) | channel_bits(p[1], visual->green_mask) |
                              channel_bits(p[2], visual->blue_mask));
            }
        }
        m_pixmap = XCreatePixmap(m_display, root, width, height, depth);
        GC gc = XCreateGC(m_display, m_pixmap, 0, nullptr);
        XPutImage(m_display, m_pixmap, gc, image, 0, 0, 0, 0, width, height);
        XFreeGC(m_display, gc);
        XDestroyImage(image);

        XSetWindowAttributes attrs{};
        // Keeps a window manager from moving, resizing or framing the window, so window and screen
        // coordinates stay equal.
        attrs.override_redirect = True;
        attrs.background_pixmap = m_pixmap;
        m_window = XCreateWindow(m_display, root, 0, 0, width, height, 0, static_cast<int>(depth),
                                 InputOutput, visual, CWOverrideRedirect | CWBackPixmap, &attrs);
        // Must precede the mapping: an Expose sent before the mask is set would be lost, and the
        // loop below would wait forever.
        XSelectInput(m_display, m_window, StructureNotifyMask | ExposureMask);
        XMapRaised(m_display, m_window);
        XEvent event;
        // Discards the structure events that come first. Expose tells that the window is visible
        // and the server has filled it from the pixmap.
        do {
            XNextEvent(m_display, &event);
        } while (event.type != Expose);
        XSync(m_display, False);
    }
    ~PatternWindow() {
        if (m_display == nullptr) return;
        XDestroyWindow(m_display, m_window);
        XFreePixmap(m_display, m_pixmap);
        XCloseDisplay(m_display);
    }
    PatternWindow(const PatternWindow&) = delete;
    PatternWindow& operator=(const PatternWindow&) = delete;

    [[nodiscard]] bool ok() const { return m_display != nullptr; }
    std::uint32_t width = 0;
    std::uint32_t height = 0;

private:
    Display* m_display = nullptr;
    Window m_window = 0;
    Pixmap m_pixmap = 0;
};

// Checks w x h RGBA pixels at `pixels` (rows `stride` apart) against the
// pattern at screen point (x0, y0); returns the first mismatch, if any.
std::string mismatch(const std::uint8_t* pixels, std::size_t stride, std::int64_t x0, std::int64_t y0,
                     std::uint32_t w, std::uint32_t h) {
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            // The stride counts bytes, not pixels: with stride 141, pixel (3, 2) starts at byte 2
            // * 141 + 12 = 294.
            const std::uint8_t* px = pixels + y * stride + x * 4;
            const auto want = pattern(x0 + x, y0 + y);
            if (px[0] != want[0] || px[1] != want[1] || px[2] != want[2] || px[3] != 255) {
                return "pixel at screen (" + std::to_string(x0 + x) + "," + std::to_string(y0 + y) + ") is " +
                       std::to_string(px[0]) + "," + std::to_string(px[1]) + "," + std::to_string(px[2]) +
                       "," + std::to_string(px[3]);
            }
        }
    }
    // An empty string means every pixel matched, so callers compare with "" and a failure prints
    // the offending pixel.
    return {};
}

class X11Screen : public ::testing::TestWithParam<SharedMemory> {
protected:
    // The window member is built before this runs, so the pattern is already on screen when a test
    // body starts.
    void SetUp() override { ASSERT_TRUE(window.ok()) << "no X display"; }
    PatternWindow window;
};

TEST_P(X11Screen, GrabsTheScreenPixelForPixel) {
    X11ScreenCapture screen(GetParam());
    auto displays = screen.list_displays();
    ASSERT_TRUE(displays) << displays.error();
    ASSERT_EQ(displays->size(), 1u);  // the session's one output
    const auto& d = (*displays)[0];
    EXPECT_EQ(std::tie(d.x, d.y, d.width, d.height), std::make_tuple(0, 0, window.width, window.height));

    struct Area {
        std::int32_t x, y;
        std::uint32_t w, h;
    };
    // Small, then the whole screen (the kept segment must grow), then small again.
    for (const Area a : {Area{100, 50, 300, 200}, Area{0, 0, window.width, window.height},
                         Area{static_cast<std::int32_t>(window.width) - 7,
                              static_cast<std::int32_t>(window.height) - 3, 7, 3},
                         Area{5, 5, 1, 1}}) {
        auto image = screen.capture_area(0, a.x, a.y, a.w, a.h);
        ASSERT_TRUE(image) << image.error();
        ASSERT_EQ(std::tie(image->width, image->height), std::tie(a.w, a.h));
        // Must stop the test on failure, since the comparison below reads through a raw pointer
        // without knowing the buffer's size.
        ASSERT_EQ(image->pixels.size(), std::size_t{a.w} * a.h * 4);
        EXPECT_EQ(mismatch(image->pixels.data(), std::size_t{a.w} * 4, a.x, a.y, a.w, a.h), "")
            << a.x << "," << a.y << " " << a.w << "x" << a.h;
        // Catches a silent fallback: the pixels could be right even if the wrong transfer method
        // had been used.
        EXPECT_EQ(screen.last_grab_used_shm(), GetParam() == SharedMemory::Auto);
    }

    // Straight into rows of a wider picture: the bytes between rows stay untouched.
    constexpr std::uint32_t w = 33, h = 17;
    // 33 * 4 + 9 = 141 bytes, so rows don't start on 4-byte boundaries and each ends in 9 spare
    // bytes.
    constexpr std::size_t stride = w * 4 + 9;
    std::vector<std::uint8_t> target(stride * h, 0xAB);
    auto direct = screen.capture_area_into(0, 10, 20, w, h, target.data(), stride);
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_TRUE(direct.value());
    EXPECT_EQ(mismatch(target.data(), stride, 10, 20, w, h), "");
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::size_t i = w * 4; i < stride; ++i) ASSERT_EQ(target[y * stride + i], 0xAB) << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Desktop, X11Screen, ::testing::Values(SharedMemory::Auto, SharedMemory::Never),
                         [](const auto& info) {
                             return std::string(info.param == SharedMemory::Auto ? "shared_memory"
                                                                                 : "get_image");
                         });

// Two monitors declared with xrandr for the length of a test; the right one
// is smaller, so part of the screen lies on no monitor.
class TwoMonitors {
public:
    TwoMonitors() {
        // The right monitor starts where the left one ends, x = 960, and reaches to 1760 but only
        // 600 down. It is declared only if the first command succeeded.
        ok = std::system("xrandr --setmonitor LEFT 960/254x1080/286+0+0 screen >/dev/null") == 0 &&
             std::system("xrandr --setmonitor RIGHT 800/212x600/159+960+0 none >/dev/null") == 0;
    }
    // Runs even when a test stops at a failed assertion, so the monitors don't leak into later
    // tests. Both deletions are tried whatever the setup achieved.
    ~TwoMonitors() {
        (void)std::system("xrandr --delmonitor RIGHT >/dev/null 2>&1");
        (void)std::system("xrandr --delmonitor LEFT >/dev/null 2>&1");
    }
    TwoMonitors(const TwoMonitors&) = delete;
    TwoMonitors& operator=(const TwoMonitors&) = delete;
    bool ok = false;
};

TEST(X11ScreenMonitors, StitchesAcrossMonitorsAndLeavesTheRestTransparent) {
    PatternWindow window;
    ASSERT_TRUE(window.ok()) << "no X display";
    ASSERT_GE(window.width, 1760u);
    ASSERT_GE(window.height, 1080u);
    TwoMonitors monitors;
    ASSERT_TRUE(monitors.ok) << "xrandr --setmonitor failed";

    X11ScreenCapture screen;
    testing::FakePlatform p;
    // Only the screen is real; the app's other services are fakes.
    App app(Services{p.loop, p.windows, screen, p.credentials, p.clipboard, p.hotkeys, p.tray, p.paths, p.painter});

    auto displays = screen.list_displays();
    ASSERT_TRUE(displays) << displays.error();
    ASSERT_EQ(displays->size(), 2u);
    const auto& left = (*displays)[0];
    const auto& right = (*displays)[1];
    EXPECT_EQ(std::tie(left.x, left.y, left.width, left.height), std::make_tuple(0, 0, 960u, 1080u));
    EXPECT_EQ(std::tie(right.x, right.y, right.width, right.height), std::make_tuple(960, 0, 800u, 600u));

    struct Case {
        const char* name;
        CaptureOrigin origin;
        SelectionRect rect;
    };
    // The first case takes 60 columns from the left monitor and 140 from the right. The second
    // covers x 1700 to 1899 and y 500 to 699, of which just 60 x 100 pixels lie on a monitor. The
    // third adds origin (900, 90) to (0, 10) and so lands at (900, 100), like the first.
    for (const auto& c : {Case{"spanning_both", {0, 0}, {900, 100, 200, 50}},
                          Case{"reaching_beyond", {0, 0}, {1700, 500, 200, 200}},
                          Case{"relative_to_origin", {900, 90}, {0, 10, 200, 50}}}) {
        app.state.capture_origin.set(c.origin);
        for (const auto preset : {PngPreset::Background, PngPreset::Selection}) {
            auto capture = capture_desktop_region(app, c.rect, preset);
            ASSERT_TRUE(capture) << c.name << ": " << capture.error();
            auto png = testing::decode_png(*capture->pngBytes);
            ASSERT_TRUE(png) << c.name;
            ASSERT_EQ(std::tie(png->width, png->height), std::tie(c.rect.width, c.rect.height)) << c.name;
            for (std::uint32_t y = 0; y < c.rect.height; ++y) {
                for (std::uint32_t x = 0; x < c.rect.width; ++x) {
                    // Starting with a 64-bit signed value keeps the unsigned x from turning the
                    // whole sum unsigned.
                    const std::int64_t sx = std::int64_t{c.origin.x} + c.rect.x + x;
                    const std::int64_t sy = std::int64_t{c.origin.y} + c.rect.y + y;
                    // The left monitor needs no height check as long as the cases stay above y =
                    // 1080.
                    const bool on_monitor = sx < 960 || (sx < 1760 && sy < 600);
                    const std::uint8_t* px = png->pixel(x, y);
                    if (on_monitor) {
                        // A single pixel has no next row, so the stride can be 0. This also
                        // requires alpha 255.
                        ASSERT_EQ(mismatch(px, 0, sx, sy, 1, 1), "") << c.name;
                    } else {
                        ASSERT_EQ(px[3], 0) << c.name << " at screen " << sx << "," << sy;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace vorel
