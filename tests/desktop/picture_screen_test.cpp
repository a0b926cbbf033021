/*
 * Tests cutting screen regions out of one picture of the whole desktop. PictureScreenCapture gets
 * two callbacks, one for the monitors and one for the picture; capture_screen_region drives it and
 * returns a PNG. The picture's colours encode their position, so the decoded result shows for each
 * pixel where in the picture it came from. The later tests check that each grab asks for a new
 * picture and that none stays behind after a refusal or a finished grab.
 */
#include <gtest/gtest.h>

#include "capture/desktop_capture.hpp"
#include "platform/linux/screen/portal_screen.hpp"
#include "support/png_decode.hpp"

namespace vorel {
namespace {

using linux_backend::LogicalMonitor;
using linux_backend::PictureScreenCapture;

// Red gives the column and green the row without wrapping, as the pictures are at most 12 x 6: (2,
// 1) becomes 37, 34, 9. Alpha 255 tells a picture pixel from the transparent gaps.
std::array<std::uint8_t, 4> colour_at(std::uint32_t x, std::uint32_t y) {
    return {static_cast<std::uint8_t>(x * 17 + 3), static_cast<std::uint8_t>(y * 29 + 5),
            static_cast<std::uint8_t>(x * y + 7), 255};
}

platform::DecodedImage picture_of(std::uint32_t w, std::uint32_t h) {
    platform::DecodedImage image{w, h, {}};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto c = colour_at(x, y);
            image.rgba.insert(image.rgba.end(), c.begin(), c.end());
        }
    }
    return image;
}

struct Layout {
    // Also the test's name suffix, so letters, digits and underscores.
    const char* name;
    std::vector<LogicalMonitor> monitors;
    std::uint32_t picture_width;  // the portal's picture; the desktop grid is logical x largest scale
    std::uint32_t picture_height;
    CaptureOrigin origin;  // the grid's top-left corner
    SelectionRect rect;
    // Desktop pixel -> picture pixel, or none where no monitor is.
    std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>(std::int64_t, std::int64_t)> source;
};

class PictureScreen : public ::testing::TestWithParam<Layout> {};

TEST_P(PictureScreen, EveryMonitorFindsItsPixelsInThePicture) {
    const auto& c = GetParam();
    PictureScreenCapture screen(
        [&] { return c.monitors; },
        [&]() -> Result<platform::DecodedImage> { return picture_of(c.picture_width, c.picture_height); });
    auto canvas = capture_screen_region(screen, c.origin, c.rect, PngPreset::Selection);
    ASSERT_TRUE(canvas) << canvas.error();
    auto png = testing::decode_png(*canvas->pngBytes);
    ASSERT_TRUE(png);
    for (std::uint32_t y = 0; y < c.rect.height; ++y) {
        for (std::uint32_t x = 0; x < c.rect.width; ++x) {
            // Origin, rectangle and loop position add up to a desktop pixel. In
            // part_across_both_monitors, output (0, 0) is desktop (5, 1) on monitor A, while
            // output (3, 0) is (8, 1), which no monitor covers.
            const auto from =
                c.source(std::int64_t{c.origin.x} + c.rect.x + x, std::int64_t{c.origin.y} + c.rect.y + y);
            // Gaps must come out fully transparent, although the test picture has a colour there
            // too: a plain copy of the picture would fail.
            std::array<std::uint8_t, 4> want{0, 0, 0, 0};
            if (from) want = colour_at(from->first, from->second);
            const auto* got = png->pixel(x, y);
            ASSERT_EQ((std::array{got[0], got[1], got[2], got[3]}), want) << "at " << x << "," << y;
        }
    }
}

// Monitor A: logical 4 x 2 at (0, 0), scale 1. Monitor B: logical 2 x 2 at
// (4, 1), scale 2. The grid is at scale 2: A spans (0, 0)-(8, 4), B (8, 2)-(12, 6),
// and (8, 0)-(12, 2) lies beside both.
const std::vector<LogicalMonitor> mixed{{0, 0, 4, 2, 1, true}, {4, 1, 2, 2, 2, false}};
// div is the grid's scale over the picture's scale: 1 for the 12 x 6 picture, 2 for the 6 x 3 one,
// where grid (9, 3) reads picture (4, 1). The bounds check comes first, so negative coordinates
// never reach the unsigned cast.
std::optional<std::pair<std::uint32_t, std::uint32_t>> on_mixed(std::int64_t x, std::int64_t y,
                                                                std::uint32_t div) {
    const bool in_a = x >= 0 && x < 8 && y >= 0 && y < 4;
    const bool in_b = x >= 8 && x < 12 && y >= 2 && y < 6;
    if (!in_a && !in_b) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(x / div), static_cast<std::uint32_t>(y / div)};
}

INSTANTIATE_TEST_SUITE_P(
    Picture, PictureScreen,
    ::testing::Values(
        Layout{"picture_at_the_largest_scale",
               mixed,
               12,
               6,
               {0, 0},
               {0, 0, 12, 6},
               [](auto x, auto y) { return on_mixed(x, y, 1); }},
        Layout{"part_across_both_monitors",
               mixed,
               12,
               6,
               {0, 0},
               {5, 1, 6, 4},
               [](auto x, auto y) { return on_mixed(x, y, 1); }},
        // A portal that draws every monitor at scale 1: nearest picture pixel.
        Layout{"picture_at_scale_one",
               mixed,
               6,
               3,
               {0, 0},
               {0, 0, 12, 6},
               [](auto x, auto y) { return on_mixed(x, y, 2); }},
        // B left of and above A: the grid starts at negative coordinates.
        Layout{"monitor_left_and_above",
               {{0, 0, 4, 2, 1, true}, {-2, -1, 2, 2, 2, false}},
               12,
               6,
               {-4, -2},
               {-4, -2, 12, 6},
               [](std::int64_t x, std::int64_t y) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
                   const bool in_a = x >= 0 && x < 8 && y >= 0 && y < 4;
                   const bool in_b = x >= -4 && x < 0 && y >= -2 && y < 2;
                   if (!in_a && !in_b) return std::nullopt;
                   // The picture starts at the grid's corner (-4, -2), so that pixel is picture
                   // (0, 0); the shift also makes the values non-negative before the cast.
                   return std::pair{static_cast<std::uint32_t>(x + 4), static_cast<std::uint32_t>(y + 2)};
               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PictureScreenFailure, ARefusedPictureLeavesNothingToCutFrom) {
    bool refuse = false;
    PictureScreenCapture screen([] { return mixed; },
                                [&]() -> Result<platform::DecodedImage> {
                                    if (refuse) return fail("The desktop refused the screenshot.");
                                    return picture_of(12, 6);
                                });
    ASSERT_TRUE(capture_screen_region(screen, {0, 0}, {0, 0, 12, 6}, PngPreset::Selection));
    // The first grab succeeded, so a kept picture would let the second one pass. It must fail
    // instead, with the callback's own message.
    refuse = true;
    auto again = capture_screen_region(screen, {0, 0}, {0, 0, 12, 6}, PngPreset::Selection);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "The desktop refused the screenshot.");
    EXPECT_FALSE(screen.list_displays());
}

// Each grab takes a picture of its own and lets it go when done: an idle
// program keeps no desktop-sized picture.
TEST(PictureScreenGrab, EachGrabTakesAFreshPictureAndLetsItGo) {
    int taken = 0;
    PictureScreenCapture screen([] { return mixed; },
                                [&]() -> Result<platform::DecodedImage> {
                                    ++taken;
                                    // Each picture differs, so a grab shows which one it was cut from.
                                    auto picture = picture_of(12, 6);
                                    // Replaces red at (0, 0), normally 3, with the number of the
                                    // picture: 1, then 2.
                                    picture.rgba[0] = static_cast<std::uint8_t>(taken);
                                    return picture;
                                });
    const auto first_pixel = [&] {
        auto capture = capture_screen_region(screen, {0, 0}, {0, 0, 2, 2}, PngPreset::Selection);
        EXPECT_TRUE(capture);
        auto png = testing::decode_png(*capture->pngBytes);
        // -1 is no byte value, so a PNG that cannot be decoded matches neither expected number.
        return png ? int{png->pixel(0, 0)[0]} : -1;
    };
    EXPECT_EQ(first_pixel(), 1);
    EXPECT_FALSE(screen.list_displays()) << "the picture is let go after the grab";
    // Reading 2 here also shows that list_displays above took no picture of its own.
    EXPECT_EQ(first_pixel(), 2);
    EXPECT_EQ(taken, 2);
}

}  // namespace
}  // namespace vorel
