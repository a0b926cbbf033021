/*
 * Checks how a desktop region is assembled from several displays into one PNG, which message each
 * failure gives, how the preview's data URL is encoded, and how a selection is cut from a frozen
 * desktop of mixed scales. The region tests install displays and a capture callback on the fake
 * screen, call capture_desktop_region(), then look at both the recorded grab requests and the
 * decoded picture. Pixels carry their source and coordinates as colours, so a piece pasted from
 * the wrong display or at the wrong place shows up. The expected picture comes from a separate
 * point-by-point model, expected_canvas(). The cut tests need no fake platform and work on a
 * hand-built FrozenDesktop.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "capture/desktop_capture.hpp"
#include "support/fakes.hpp"
#include "support/named_cases.hpp"
#include "support/png_decode.hpp"

namespace vorel {
namespace {

using testing::PrintTo;

using platform::DisplayRect;
using platform::RgbaImage;

// What display i shows at desktop point (x, y): its number in red, the
// coordinates in green and blue, and an alpha that is not 255 so that the
// test sees it is taken as it comes.
std::array<std::uint8_t, 4> shown(std::size_t i, std::int64_t x, std::int64_t y) {
    // Coordinates wrap modulo 256: display 1 at point (2560, 360) shows red 100, green 0, blue 104
    // and alpha 249.
    return {static_cast<std::uint8_t>(50 * (i + 1)), static_cast<std::uint8_t>(x),
            static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(250 - i)};
}

// A screen whose displays answer with exactly the area asked for.
void serve_displays(testing::FakeScreen& screen, std::vector<DisplayRect> displays) {
    screen.displays = std::move(displays);
    // The callback keeps a reference to the screen and reads its display list at each grab, so the
    // screen must outlive it. An index outside the list throws from at().
    screen.capture = [&screen](std::size_t i, std::int32_t x, std::int32_t y, std::uint32_t w,
                               std::uint32_t h) -> Result<RgbaImage> {
        const auto& d = screen.displays.at(i);
        RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
        for (std::uint32_t k = 0; k < h; ++k) {
            for (std::uint32_t c = 0; c < w; ++c) {
                // The request is relative to the display's own corner; adding d.x and d.y turns it
                // into a desktop point, in 64 bits. On a display at x = -1920, column 0 is desktop
                // x -1920, which is stored as green 128.
                const auto px = shown(i, std::int64_t{d.x} + x + c, std::int64_t{d.y} + y + k);
                std::copy(px.begin(), px.end(), &image.pixels[(std::size_t{k} * w + c) * 4]);
            }
        }
        return image;
    };
}

// The picture the region should give, worked out point by point: the last
// display in the list that holds a point shows it; no display, transparent.
std::vector<std::uint8_t> expected_canvas(const std::vector<DisplayRect>& displays, std::int64_t left,
                                          std::int64_t top, std::uint32_t w, std::uint32_t h) {
    // Zero in all four channels is the transparent result for points that no display holds.
    std::vector<std::uint8_t> out(std::size_t{w} * h * 4, 0);
    for (std::uint32_t k = 0; k < h; ++k) {
        for (std::uint32_t c = 0; c < w; ++c) {
            const std::int64_t x = left + c, y = top + k;
            // Counting down makes the first hit the last display in the list, so the loop can stop
            // there. The test before the decrement keeps the unsigned index valid and also handles
            // an empty list.
            for (std::size_t i = displays.size(); i-- > 0;) {
                const auto& d = displays[i];
                // Left and top edges belong to the display, right and bottom edges do not, so
                // displays that touch share no point. The far edges are summed in 64 bits to avoid
                // overflow and unsigned wrap at negative positions.
                if (x >= d.x && x < std::int64_t{d.x} + d.width && y >= d.y &&
                    y < std::int64_t{d.y} + d.height) {
                    const auto px = shown(i, x, y);
                    std::copy(px.begin(), px.end(), &out[(std::size_t{k} * w + c) * 4]);
                    break;
                }
            }
        }
    }
    return out;
}

// Three coordinate systems meet here: displays are in desktop coordinates, rect is relative to
// origin, and the grabs are relative to each display's own corner. The grabs are listed in the
// order in which they must be requested.
struct GeometryCase {
    const char* name;
    CaptureOrigin origin;
    std::vector<DisplayRect> displays;
    SelectionRect rect;
    std::vector<testing::FakeScreen::Request> grabs;  // each display only over its intersection
};

class Stitching : public ::testing::TestWithParam<std::tuple<GeometryCase, bool>> {};

TEST_P(Stitching, PastesEveryDisplayWhereItBelongs) {
    // The flag switches the fake screen's direct mode. Both modes must make the same requests and
    // give the same picture.
    const auto& [c, direct] = GetParam();
    testing::FakePlatform p;
    serve_displays(p.screen, c.displays);
    p.screen.direct = direct;
    p.app.state.capture_origin.set(c.origin);

    auto capture = capture_desktop_region(p.app, c.rect, PngPreset::Background);
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_EQ(capture->width, c.rect.width);
    EXPECT_EQ(capture->height, c.rect.height);
    EXPECT_EQ(capture->mimeType, "image/png");
    EXPECT_EQ(p.screen.grabs_begun, 1);  // a portal takes one picture per grab, whatever the displays

    // The counts must agree before the loop indexes both lists; a display outside the selection
    // must not be asked at all.
    ASSERT_EQ(p.screen.requests.size(), c.grabs.size());
    for (std::size_t i = 0; i < c.grabs.size(); ++i) {
        const auto& got = p.screen.requests[i];
        const auto& want = c.grabs[i];
        EXPECT_EQ(std::tie(got.index, got.x, got.y, got.w, got.h),
                  std::tie(want.index, want.x, want.y, want.w, want.h))
            << "grab " << i;
    }

    auto png = testing::decode_png(*capture->pngBytes);
    ASSERT_TRUE(png);
    ASSERT_EQ(png->width, c.rect.width);
    ASSERT_EQ(png->height, c.rect.height);
    // The model works in desktop coordinates, so the origin is added to the selection's corner, in
    // 64 bits.
    const auto expected = expected_canvas(c.displays, std::int64_t{c.origin.x} + c.rect.x,
                                          std::int64_t{c.origin.y} + c.rect.y, c.rect.width, c.rect.height);
    EXPECT_TRUE(png->rgba == expected);
}

// In selection_across_the_gap the region spans x 2500 to 2619 and y 300 to 399. Display 0 gives
// its last 60 columns at full height; display 1 starts at (2560, 360) and gives 60 x 40, which
// leaves 60 x 60 above it transparent. With the origin at (-100, -50), a selection at (-10, -5) of
// 150 x 80 runs from (-110, -55) to (40, 25), so display 1 gives 40 x 25. A selection starting at
// x = 100 misses a display that ends there, yet still yields a 33 x 17 picture.
const GeometryCase geometry_cases[] = {
    {"left_monitor_beside_primary",
     {-1920, 0},
     {{0, 0, 1920, 1080}, {-1920, 0, 1920, 1080}},
     {0, 0, 3840, 1080},
     {{0, 0, 0, 1920, 1080}, {1, 0, 0, 1920, 1080}}},
    {"different_heights_leave_a_transparent_gap",
     {0, 0},
     {{0, 0, 2560, 1440}, {2560, 360, 1920, 1080}},
     {0, 0, 4480, 1440},
     {{0, 0, 0, 2560, 1440}, {1, 0, 0, 1920, 1080}}},
    {"selection_across_the_gap",
     {0, 0},
     {{0, 0, 2560, 1440}, {2560, 360, 1920, 1080}},
     {2500, 300, 120, 100},
     {{0, 2500, 300, 60, 100}, {1, 0, 0, 60, 40}}},
    {"overlap_later_display_wins",
     {0, 0},
     {{0, 0, 200, 100}, {150, 50, 200, 100}, {0, 0, 40, 30}},
     {10, 10, 300, 120},
     {{0, 10, 10, 190, 90}, {1, 0, 0, 160, 80}, {2, 10, 10, 30, 20}}},
    {"origin_and_negative_selection",
     {-100, -50},
     {{-100, -50, 100, 50}, {0, 0, 100, 100}},
     {-10, -5, 150, 80},
     {{0, 0, 0, 100, 50}, {1, 0, 0, 40, 25}}},
    {"touching_no_display_is_transparent", {0, 0}, {{0, 0, 100, 100}}, {100, 0, 33, 17}, {}},
    {"no_displays_at_all", {0, 0}, {}, {0, 0, 8, 8}, {}},
};

// The seven geometries run once in each mode, 14 tests in all. The suffix keeps the two names of a
// geometry apart, as test names must be unique.
INSTANTIATE_TEST_SUITE_P(Capture, Stitching,
                         ::testing::Combine(::testing::ValuesIn(geometry_cases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_direct" : "_copied");
                         });

TEST(Capture, SmallerImageIsPastedTopLeftAndTheRestStaysTransparent) {
    testing::FakePlatform p;
    p.screen.displays = {{0, 0, 100, 100}};
    // Ignores the requested size and returns 3 x 2 pixels for a 5 x 4 area, with 200 in every
    // byte, alpha included.
    p.screen.capture = [](std::size_t, std::int32_t, std::int32_t, std::uint32_t,
                          std::uint32_t) -> Result<RgbaImage> {
        return RgbaImage{3, 2, std::vector<std::uint8_t>(3 * 2 * 4, 200)};
    };
    p.screen.direct = true;  // a size mismatch must fall back to pasting
    auto capture = capture_desktop_region(p.app, {10, 10, 5, 4}, PngPreset::Selection);
    ASSERT_TRUE(capture) << capture.error();
    auto png = testing::decode_png(*capture->pngBytes);
    ASSERT_TRUE(png);
    ASSERT_EQ(png->width, 5u);
    ASSERT_EQ(png->height, 4u);
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 5; ++x) {
            // Pixels beyond the image keep the canvas's zeros; checking alpha as well as red tells
            // transparent from opaque black.
            const std::uint8_t want = (x < 3 && y < 2) ? 200 : 0;
            EXPECT_EQ(png->pixel(x, y)[0], want) << x << "," << y;
            EXPECT_EQ(png->pixel(x, y)[3], want) << x << "," << y;
        }
    }
}

// setup runs after the test has installed two displays, so it may override them or add an answer.
// screen_untouched set to true demands that the failure comes before any grab; false makes no
// claim about the requests.
struct FailureCase {
    const char* name;
    std::function<void(testing::FakeScreen&)> setup;
    SelectionRect rect;
    const char* message;
    bool screen_untouched;
};

// The byte count is separate from the sides so that a case can return an image whose buffer does
// not match its stated size.
RgbaImage image_of(std::uint32_t w, std::uint32_t h, std::size_t bytes) {
    return RgbaImage{w, h, std::vector<std::uint8_t>(bytes, 1)};
}

class CaptureFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CaptureFailure, FailsWithItsMessage) {
    const auto& c = GetParam();
    testing::FakePlatform p;
    // Two displays side by side, x 0 to 99 and 100 to 199, let a case choose by its rect whether
    // one or both are grabbed.
    p.screen.displays = {{0, 0, 100, 100}, {100, 0, 100, 100}};
    c.setup(p.screen);
    auto capture = capture_desktop_region(p.app, c.rect, PngPreset::Selection);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error(), c.message);
    if (c.screen_untouched) EXPECT_TRUE(p.screen.requests.empty());
}

// Answers every grab with what make() returns for the area asked.
std::function<void(testing::FakeScreen&)> answering(
    std::function<Result<RgbaImage>(std::uint32_t w, std::uint32_t h)> make) {
    // make is copied into both closures, because the callback runs long after answering() has
    // returned.
    return [make](testing::FakeScreen& s) {
        s.capture = [make](std::size_t, std::int32_t, std::int32_t, std::uint32_t w, std::uint32_t h) {
            return make(w, h);
        };
    };
}

// The sides of byte_count_overflows multiply to more bytes than 64 bits can hold, so the size
// check must not trust a wrapped product. An image larger than requested is refused, unlike a
// smaller one, which is pasted. taller_image_at_an_offset selects x 90 to 109, so the first grab
// is 10 x 10 and is answered with 11 rows. beyond_the_memory_bound asks for one column more than
// 16384 x 16384 pixels, which at four bytes each is already 1 GiB.
INSTANTIATE_TEST_SUITE_P(
    Capture, CaptureFailure,
    ::testing::Values(
        FailureCase{"enumeration_fails",
                    [](auto& s) { s.fail_list = true; },
                    {0, 0, 10, 10},
                    "Unable to enumerate displays.",
                    true},
        FailureCase{"grab_fails",
                    [](auto&) {},
                    {0, 0, 10, 10},
                    "Unable to capture screen area for one of the monitors.",
                    false},
        FailureCase{"second_display_fails",
                    [](auto& s) {
                        // The selection runs from x 50 to 149, so display 0 succeeds before
                        // display 1 fails. The whole capture must then fail instead of giving half
                        // a picture, and the inner reason is replaced by the general message.
                        s.capture = [](std::size_t i, std::int32_t, std::int32_t, std::uint32_t w,
                                       std::uint32_t h) -> Result<RgbaImage> {
                            if (i == 1) return fail("gone");
                            return image_of(w, h, std::size_t{w} * h * 4);
                        };
                    },
                    {50, 0, 100, 10},
                    "Unable to capture screen area for one of the monitors.",
                    false},
        FailureCase{"short_buffer",
                    answering([](auto w, auto h) { return image_of(w, h, std::size_t{w} * h * 4 - 1); }),
                    {0, 0, 10, 10},
                    "Unable to decode screen capture buffer.",
                    false},
        FailureCase{"byte_count_overflows",
                    answering([](auto, auto) { return image_of(0xFFFFFFFFu, 0xFFFFFFFFu, 16); }),
                    {0, 0, 10, 10},
                    "Unable to decode screen capture buffer.",
                    false},
        FailureCase{"larger_image_does_not_fit",
                    answering([](auto w, auto h) { return image_of(w + 1, h, std::size_t{w + 1} * h * 4); }),
                    {0, 0, 10, 10},
                    "Unable to stitch monitor capture.",
                    false},
        FailureCase{
            "taller_image_at_an_offset",
            answering([](auto w, auto h) { return image_of(w, h + 1, std::size_t{w} * (h + 1) * 4); }),
            {90, 0, 20, 10},
            "Unable to stitch monitor capture.",
            false},
        // A desktop that hands out one picture says why it gave none; that reason reaches the user.
        FailureCase{"desktop_gives_no_picture",
                    [](auto& s) { s.begin_error = "The desktop refused the screenshot."; },
                    {0, 0, 10, 10},
                    "The desktop refused the screenshot.",
                    true},
        FailureCase{"zero_width", [](auto&) {}, {0, 0, 0, 10}, "Capture area is empty.", true},
        FailureCase{"zero_height", [](auto&) {}, {0, 0, 10, 0}, "Capture area is empty.", true},
        FailureCase{"beyond_the_memory_bound",
                    [](auto&) {},
                    {0, 0, 16385, 16384},
                    "Capture area is too large.",
                    true},
        FailureCase{"largest_sides",
                    [](auto&) {},
                    {0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
                    "Capture area is too large.",
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Capture, PreviewIsTheDataUrlOfTheExactBytes) {
    // The lengths cover each kind of base64 padding: 0 and 3 bytes need none, 2 bytes need one
    // sign, and 1 and 1000 bytes need two.
    for (std::size_t n : {0u, 1u, 2u, 3u, 1000u}) {
        CurrentCapture capture;
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
        capture.pngBytes = std::make_shared<const std::vector<std::uint8_t>>(bytes);
        capture.width = 152;
        capture.height = 50;
        const auto preview = make_capture_preview(capture);
        EXPECT_EQ(preview.width, 152u);
        EXPECT_EQ(preview.height, 50u);
        const std::string prefix = "data:image/png;base64,";
        // rfind with position 0 can match only at the start, so this tests for the prefix without
        // searching the rest.
        ASSERT_EQ(preview.dataUrl.rfind(prefix, 0), 0u);
        const std::string text = preview.dataUrl.substr(prefix.size());
        ASSERT_EQ(text.size() % 4, 0u);
        // Four characters decode to three bytes. The extra byte keeps the buffer from being empty
        // when there is no text to decode.
        std::vector<std::uint8_t> back(text.size() / 4 * 3 + 1);
        int len = EVP_DecodeBlock(back.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
        ASSERT_GE(len, 0);
        // For one input byte the text is four characters with two padding signs: the decoder
        // reports 3, and 3 - 2 = 1.
        len -=
            static_cast<int>(std::count(text.begin(), text.end(), '='));  // DecodeBlock keeps padding bytes
        back.resize(static_cast<std::size_t>(len));
        EXPECT_EQ(back, bytes) << n;
    }
}

// A desktop of three monitors on a 12 x 4 grid: A holds the grid's own pixels
// (x 0-3), B is at half the grid's scale (x 4-7, 2 x 2 own pixels), C at three
// quarters (x 8-11, 3 x 3). The grid reads 200 in red wherever B or C lie, so
// a cut that took the enlarged grid instead of a monitor's own pixels shows.
FrozenDesktop three_scales() {
    auto canvas = PngCanvas::create(12, 4);
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 12; ++x) {
            std::uint8_t* p = canvas->row(y) + std::size_t{x} * 4;
            // Red tells the sources apart: 100 for A, 200 for the grid's enlarged copy of B and C.
            // Green and blue hold grid coordinates.
            p[0] = x < 4 ? 100 : 200;
            p[1] = static_cast<std::uint8_t>(x);
            p[2] = static_cast<std::uint8_t>(y);
            p[3] = 255;
        }
    }
    // Makes a square image, row by row, with the monitor's id in red and the pixel's own
    // coordinates in green and blue. These restart at 0 for each monitor, unlike those of the
    // grid.
    auto own = [](std::uint8_t id, std::uint32_t side) {
        auto image = std::make_shared<RgbaImage>(RgbaImage{side, side, {}});
        for (std::uint32_t y = 0; y < side; ++y) {
            for (std::uint32_t x = 0; x < side; ++x) {
                image->pixels.insert(image->pixels.end(), {id, static_cast<std::uint8_t>(x),
                                                           static_cast<std::uint8_t>(y), 255});
            }
        }
        return image;
    };
    // Each entry pairs a monitor's area on the grid with its own pixels, so B's four grid columns
    // stand for two real ones. A has no entry, because the canvas already holds its pixels.
    return FrozenDesktop{std::move(canvas).value(), {{{4, 0, 4, 4}, own(11, 2)}, {{8, 0, 4, 4}, own(12, 3)}}};
}

struct OwnCut {
    const char* name;
    SelectionRect rect;
    std::uint32_t width;
    std::uint32_t height;
    // Red, x and y (green, blue) of the first pixel of each row of the result.
    std::vector<std::array<std::uint8_t, 3>> first_row;
};

class OwnPixelsCut : public ::testing::TestWithParam<OwnCut> {};

TEST_P(OwnPixelsCut, GivesEachMonitorsOwnPixelsUnresampled) {
    const auto& c = GetParam();
    const auto desktop = three_scales();
    auto cut = cut_selection(desktop, c.rect);
    ASSERT_TRUE(cut) << cut.error();
    ASSERT_EQ(cut->width(), c.width);
    ASSERT_EQ(cut->height(), c.height);
    std::vector<std::array<std::uint8_t, 3>> row;
    // Only row 0 is compared; the rows below are covered just by the height check.
    for (std::uint32_t x = 0; x < cut->width(); ++x) {
        const std::uint8_t* p = cut->row(0) + std::size_t{x} * 4;
        row.push_back({p[0], p[1], p[2]});
    }
    EXPECT_EQ(row, c.first_row);
}

// Grid positions are taken relative to the monitor and scaled. On B, {6, 2, 2, 2} covers own
// pixels 1 to 2 both ways, which is the single pixel (1, 1). On C, {9, 1, 2, 2} covers 0.75 to
// 2.25, rounded to 1 and 2, again one pixel. The strip {5, 0, 1, 4} covers only half a column of B
// but still gives one column, never an empty cut. Across B and C the three result columns have
// their middles at grid x 6.67, 8 and 9.33, so the first comes from B and the others from C.
INSTANTIATE_TEST_SUITE_P(
    Cuts, OwnPixelsCut,
    ::testing::Values(
        OwnCut{"all of the half-scale monitor", {4, 0, 4, 4}, 2, 2, {{11, 0, 0}, {11, 1, 0}}},
        OwnCut{"part of it, edges rounded", {6, 2, 2, 2}, 1, 1, {{11, 1, 1}}},
        OwnCut{"thinner than one of its pixels", {5, 0, 1, 4}, 1, 2, {{11, 0, 0}}},
        OwnCut{"all of the three-quarter monitor", {8, 0, 4, 4}, 3, 3, {{12, 0, 0}, {12, 1, 0}, {12, 2, 0}}},
        OwnCut{"part of it", {9, 1, 2, 2}, 1, 1, {{12, 1, 1}}},
        // Across B and C: at C's scale, each pixel from the monitor under it.
        OwnCut{"across two lower scales", {6, 0, 4, 4}, 3, 3, {{11, 1, 0}, {12, 0, 0}, {12, 1, 0}}},
        // Across A and B: at the grid's scale, B enlarged.
        OwnCut{"across the grid's own monitor", {2, 0, 4, 4}, 4, 4,
               {{100, 2, 0}, {100, 3, 0}, {200, 4, 0}, {200, 5, 0}}}),
    [](const auto& info) {
        // Test names may not hold spaces or hyphens, so each such character becomes an underscore,
        // as in part_of_it__edges_rounded. The cast is needed because isalnum is undefined for
        // negative char values.
        std::string name = info.param.name;
        for (auto& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

}  // namespace
}  // namespace vorel
