// The overlay window under Wine: shown over the screen, what the screen shows
// (read back through GDI, which reads the X screen) is its picture.
#include "platform/windows/win32_overlay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/windows/gdi_screen.hpp"

namespace {

using vorel::platform::PixelRows;
using vorel::platform::RgbaImage;
using vorel::windows_backend::GdiScreenCapture;
using vorel::windows_backend::Win32Overlay;

// Runs for the whole time given, with no early end, so that the window's messages are handled
// before the screen is read.
void pump(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
}

RgbaImage picture(std::uint32_t width, std::uint32_t height) {
    RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = image.pixels.data() + (std::size_t{y} * width + x) * 4;
            // The casts wrap at 256 and each channel follows its own formula, so a shifted picture
            // or swapped channels show up. Pixel (51, 1) gets red 256, stored as 0, green 3 + 7 =
            // 10 and blue 51 + 9 + 100 = 160.
            p[0] = static_cast<std::uint8_t>(x * 5 + y);
            p[1] = static_cast<std::uint8_t>(y * 3 + x / 7);
            p[2] = static_cast<std::uint8_t>(x + y * 9 + 100);
            p[3] = 255;
        }
    }
    return image;
}

// What the screen should show with the picture at its top-left corner and black elsewhere.
std::vector<std::uint8_t> seen_with(const RgbaImage& shown, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> screen(std::size_t{width} * height * 4, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* to = screen.data() + (std::size_t{y} * width + x) * 4;
            // Set for every pixel, inside the picture or not: the black around it is expected to
            // be opaque.
            to[3] = 255;
            if (x < shown.width && y < shown.height) {
                // The source row is stepped by the picture's own width and the target row by the
                // screen's; the two differ when the picture is narrower.
                const std::uint8_t* from = shown.pixels.data() + (std::size_t{y} * shown.width + x) * 4;
                to[0] = from[0];
                to[1] = from[1];
                to[2] = from[2];
            }
        }
    }
    return screen;
}

std::string first_difference(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                             std::uint32_t width) {
    // Stops at the end of the shorter buffer, so buffers of unequal length can be passed.
    for (std::size_t i = 0; i + 3 < got.size() && i + 3 < want.size(); i += 4) {
        if (std::equal(got.begin() + i, got.begin() + i + 4, want.begin() + i)) continue;
        // With a width of 100, i = 820 is pixel 205, reported as (5, 2).
        return "pixel (" + std::to_string(i / 4 % width) + ", " + std::to_string(i / 4 / width) + "): got " +
               std::to_string(got[i]) + "," + std::to_string(got[i + 1]) + "," + std::to_string(got[i + 2]) +
               " want " + std::to_string(want[i]) + "," + std::to_string(want[i + 1]) + "," +
               std::to_string(want[i + 2]);
    }
    // Reached when the common part matches, so only the lengths can still differ.
    return got.size() == want.size() ? "equal" : "sizes differ";
}

struct PictureCase {
    const char* name;
    // Subtracted from the display's size: 101 on a screen 1024 wide gives a picture 923 wide. The
    // screen must be larger than both values, as the subtraction is unsigned.
    std::int32_t narrower;  // than the screen, in pixels
    std::int32_t lower;
};

void PrintTo(const PictureCase& c, std::ostream* out) {
    *out << c.name;
}

class OverlayPicture : public testing::TestWithParam<PictureCase> {};

TEST_P(OverlayPicture, ScreenShowsThePictureWhileShownAndTheDesktopAfter) {
    GdiScreenCapture screen;
    const auto displays = screen.list_displays();
    ASSERT_TRUE(displays) << displays.error();
    // The captures below read display 0 only and the expected image is built from its size.
    ASSERT_EQ(displays->size(), 1U) << "the test reads one screen";
    const auto& display = displays->front();
    const std::uint32_t width = display.width;
    const std::uint32_t height = display.height;
    // The desktop as it was, kept for comparison once the overlay is hidden. Nothing else may
    // change the screen during the test.
    const auto before = screen.capture_area(0, 0, 0, width, height);
    ASSERT_TRUE(before) << before.error();

    auto overlay = Win32Overlay::create();
    ASSERT_TRUE(overlay) << overlay.error();
    // The PixelRows below points into this image, which lives until the end of the test and so
    // outlasts the time the overlay is shown.
    const RgbaImage shown = picture(width - GetParam().narrower, height - GetParam().lower);
    (*overlay)->set_backdrop(
        PixelRows{shown.pixels.data(), std::size_t{shown.width} * 4, shown.width, shown.height});
    ASSERT_TRUE((*overlay)->show());
    EXPECT_TRUE((*overlay)->is_visible());
    // Showing and painting depend on messages, so the loop has to run before the capture.
    pump(std::chrono::milliseconds(500));

    const auto covered = screen.capture_area(0, 0, 0, width, height);
    ASSERT_TRUE(covered) << covered.error();
    const auto want = seen_with(shown, width, height);
    // Compared inside EXPECT_TRUE so that a failure names one pixel and does not print two whole
    // screens of bytes.
    EXPECT_TRUE(covered->pixels == want) << first_difference(covered->pixels, want, width);

    (*overlay)->hide();
    EXPECT_FALSE((*overlay)->is_visible());
    // Gives whatever lay under the overlay time to be painted again.
    pump(std::chrono::milliseconds(500));
    const auto after = screen.capture_area(0, 0, 0, width, height);
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(after->pixels == before->pixels) << first_difference(after->pixels, before->pixels, width);
}

// The names given here become part of the test names.
INSTANTIATE_TEST_SUITE_P(
    Win32, OverlayPicture,
    testing::Values(PictureCase{"WholeScreen", 0, 0},
                    // A picture smaller than the screen leaves black beside and below it.
                    PictureCase{"SmallerPicture", 101, 37}),
    [](const testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

}  // namespace
