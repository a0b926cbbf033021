/*
 * Runs the capture commands against a fake platform and checks the pictures and replies that come
 * back. capture() fills the fake screen and issues the open and complete commands in that order,
 * which leaves a current capture in the app state. apply() then sends a JSON list of marks, and
 * current_picture() decodes the PNG the state holds afterwards. Expected colours are computed by
 * screen_pixel() from screen coordinates, so a capture pixel (x, y) is compared with screen point
 * (10 + x, 20 + y). Each test builds its own FakePlatform, so no capture, clipboard content or
 * painter record carries over between tests.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "capture/marks.hpp"
#include "core/commands.hpp"
#include "support/command_call.hpp"
#include "support/fakes.hpp"
#include "support/named_cases.hpp"
#include "support/png_decode.hpp"

namespace vorel {
namespace {

using testing::PrintTo;

using platform::RgbaImage;

using testing::call;
using testing::Reply;

// Every pixel of the 1280 x 720 screen differs from its neighbours, so a block
// that kept anything of the original would show it.
std::array<std::uint8_t, 4> screen_pixel(std::int64_t x, std::int64_t y) {
    // The casts wrap modulo 256. Screen point (10, 20), which becomes the capture's pixel (0, 0),
    // gives 90, 130 and 30.
    return {static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(y * 5 + x * 3),
            static_cast<std::uint8_t>(x ^ y), 255};
}

// A capture of the W x H area at (10, 20) of that screen is the current one.
void capture(testing::FakePlatform& p, std::uint32_t w, std::uint32_t h) {
    // The monitor list and the display list describe the same area at the origin, so display
    // coordinates equal desktop coordinates in these tests.
    p.windows.monitor_list = {{0, 0, 1280, 720, true}};
    p.screen.displays = {{0, 0, 1280, 720}};
    p.screen.capture = [](std::size_t, std::int32_t x, std::int32_t y, std::uint32_t cw,
                          std::uint32_t ch) -> Result<RgbaImage> {
        // One factor is widened first so that the byte count is computed in std::size_t and not in
        // 32 bits.
        RgbaImage image{cw, ch, std::vector<std::uint8_t>(std::size_t{cw} * ch * 4)};
        for (std::uint32_t j = 0; j < ch; ++j) {
            for (std::uint32_t i = 0; i < cw; ++i) {
                const auto px = screen_pixel(x + i, y + j);
                std::copy(px.begin(), px.end(), image.pixels.begin() + (std::size_t{j} * cw + i) * 4);
            }
        }
        return image;
    };
    // The overlay is opened before a selection is completed, as the two commands form one
    // sequence. An ASSERT macro returns from the enclosing function, which is why this helper
    // returns void.
    ASSERT_TRUE(call(p.app, "open_capture_overlay").ok);
    const auto reply = call(p.app, "complete_capture_selection",
                            nlohmann::json{{"rect", {{"x", 10}, {"y", 20}, {"width", w}, {"height", h}}}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
}

// Needs a current capture, because the bytes are dereferenced right after the check. The checks
// are EXPECT since ASSERT cannot be used in a function that returns a value. Bytes that do not
// decode fail the test and yield a default DecodedPng.
testing::DecodedPng current_picture(testing::FakePlatform& p) {
    const auto capture = p.app.state.current_capture.get();
    EXPECT_TRUE(capture && capture->pngBytes);
    auto decoded = testing::decode_png(*capture->pngBytes);
    EXPECT_TRUE(decoded.has_value());
    return decoded.value_or(testing::DecodedPng{});
}

// Copies the four channels into an array so that a decoded pixel compares directly with what
// screen_pixel() returns.
std::array<std::uint8_t, 4> at(const testing::DecodedPng& png, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = png.pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
}

// The text is parsed here, so malformed JSON throws in the test and never reaches the command. The
// reply is returned unchecked, as some callers expect a refusal.
Reply apply(testing::FakePlatform& p, const std::string& marks_json) {
    return call(p.app, "apply_capture_marks", nlohmann::json{{"marks", nlohmann::json::parse(marks_json)}});
}

TEST(CaptureMarks, PixelateMakesUniformBlocksOnTheMarksGridAndLeavesTheRestExact) {
    testing::FakePlatform p;
    capture(p, 40, 30);
    // 21 x 19 from (3, 2): blocks of 8 (4 is raised), the last column and row of blocks cut short.
    const auto reply = apply(p, R"([{"tool":"pixelate","x":3,"y":2,"width":21,"height":19,"block":4}])");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value["width"], 40);
    const auto png = current_picture(p);
    ASSERT_EQ(png.width, 40u);
    for (std::uint32_t y = 0; y < 30; ++y) {
        for (std::uint32_t x = 0; x < 40; ++x) {
            // The far edges are exclusive: 3 + 21 = 24 and 2 + 19 = 21.
            const bool inside = x >= 3 && x < 24 && y >= 2 && y < 21;
            if (!inside) {
                ASSERT_EQ(at(png, x, y), screen_pixel(10 + x, 20 + y)) << x << "," << y;
                continue;
            }
            // Every pixel equals its block's first pixel, and that is the block's mean.
            const std::uint32_t bx = 3 + (x - 3) / 8 * 8;
            // Integer division finds the block's first pixel, counted from the mark's corner and
            // not from the picture's. For (23, 20) that is 3 + 20 / 8 * 8 = 19 and 2 + 18 / 8 * 8
            // = 18.
            const std::uint32_t by = 2 + (y - 2) / 8 * 8;
            ASSERT_EQ(at(png, x, y), at(png, bx, by)) << x << "," << y;
        }
    }
    // Adds up the original colours of the cut-short corner block, x 19 to 23 and y 18 to 20, to
    // get its mean independently of the command. The sums are 32 bits wide because bytes would
    // wrap, and alpha is left out.
    std::array<std::uint32_t, 3> sum{};
    for (std::uint32_t y = 18; y < 21; ++y) {
        for (std::uint32_t x = 19; x < 24; ++x) {
            const auto px = screen_pixel(10 + x, 20 + y);
            for (std::size_t c = 0; c < 3; ++c) sum[c] += px[c];
        }
    }
    const auto corner = at(png, 23, 20);  // the 5 x 3 block at the mark's far corner
    // Adding 7, half of 15 rounded down, makes the division round to nearest: a sum of 22 gives 1,
    // a sum of 23 gives 2.
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(corner[c], (sum[c] + 7) / 15) << c;
}

TEST(CaptureMarks, NoMarksGiveTheGrabbedPngBackByteForByte) {
    testing::FakePlatform p;
    capture(p, 64, 32);
    // A copy of the bytes, so that later commands cannot change what the final comparison uses.
    const auto grabbed = *p.app.state.current_capture.get()->pngBytes;
    ASSERT_TRUE(apply(p, R"([{"tool":"box","x":0,"y":0,"width":64,"height":32,"color":"#ff0000"}])").ok);
    // Proves the first list did change the PNG; without this the last check would also pass if
    // marks were never drawn.
    ASSERT_NE(*p.app.state.current_capture.get()->pngBytes, grabbed);
    // A second list replaces the first, it is not drawn over it.
    ASSERT_TRUE(apply(p, R"([{"tool":"box","x":0,"y":0,"width":1,"height":1,"color":"#00ff00"}])").ok);
    // (5, 5) lay inside the first list's red box but outside the 1 x 1 green one, so the screen's
    // colour must be back.
    EXPECT_EQ(at(current_picture(p), 5, 5), screen_pixel(15, 25));
    const auto reply = apply(p, "[]");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(*p.app.state.current_capture.get()->pngBytes, grabbed);
}

// Later marks lie over earlier ones, whichever side draws them.
TEST(CaptureMarks, MarksAreDrawnInTheirOrderAcrossCoreAndPainter) {
    testing::FakePlatform p;
    capture(p, 20, 20);
    ASSERT_TRUE(apply(p, R"([
        {"tool":"box","x":0,"y":0,"width":4,"height":4,"color":"#102030"},
        {"tool":"rect","x":1,"y":1,"width":5,"height":5,"color":"#aabbcc","lineWidth":2},
        {"tool":"arrow","x1":0,"y1":0,"x2":9,"y2":9,"color":"#010203","lineWidth":3},
        {"tool":"highlight","x":9,"y":9,"width":2,"height":1,"color":"#ffffff"}])")
                    .ok);
    const auto png = current_picture(p);
    // (0, 0) lies in the box but outside the rect, and is expected to keep the box's colour
    // although the arrow starts there. (1, 1) lies in both, and the rect wins because it comes
    // later.
    EXPECT_EQ(at(png, 0, 0), (std::array<std::uint8_t, 4>{0x10, 0x20, 0x30, 255}));
    EXPECT_EQ(at(png, 1, 1), (std::array<std::uint8_t, 4>{0xaa, 0xbb, 0xcc, 255}));
    // The painter put the arrow's colour at its head, then 2/5 of white went over it.
    EXPECT_EQ(at(png, 9, 9), (std::array<std::uint8_t, 4>{(1 * 3 + 255 * 2 + 2) / 5, (2 * 3 + 255 * 2 + 2) / 5,
                                                          (3 * 3 + 255 * 2 + 2) / 5, 255}));
    // The highlight is two pixels wide, so its second pixel blends with the bare screen: red 169
    // becomes (507 + 512) / 5 = 203.
    const auto beside = screen_pixel(20, 29);
    EXPECT_EQ(at(png, 10, 9)[0], (beside[0] * 3 + 255 * 2 + 2) / 5);
    // Only the rect and the arrow reach the painter; the box and the highlight are drawn without
    // it.
    ASSERT_EQ(p.painter.received.size(), 2u);
    EXPECT_EQ(p.painter.calls, 1);  // the two shapes side by side went in one call
    EXPECT_EQ(p.painter.received[1].kind, platform::PaintedMark::Kind::Arrow);
    EXPECT_EQ(p.painter.received[1].line_width, 3u);
}

TEST(CaptureMarks, MarksReachingOutsideAreCutOff) {
    testing::FakePlatform p;
    capture(p, 16, 16);
    ASSERT_TRUE(apply(p, R"([{"tool":"pixelate","x":-5,"y":-3,"width":13,"height":11,"block":8},
                             {"tool":"box","x":12,"y":12,"width":100,"height":100,"color":"#00ff00"}])")
                    .ok);
    const auto png = current_picture(p);
    // The mark's first block is [-5, 3) x [-3, 5): its visible part is one colour.
    EXPECT_EQ(at(png, 0, 0), at(png, 2, 4));
    // The next block starts at x = 3. A grid anchored at the picture's edge would put x 0 to 7 in
    // one block and make these two pixels equal.
    EXPECT_NE(at(png, 3, 0), at(png, 2, 0));
    EXPECT_EQ(at(png, 15, 15), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
    // (11, 11) lies between the marks: the pixelated area ends before 8 and the box starts at 12.
    EXPECT_EQ(at(png, 11, 11), screen_pixel(21, 31));
}

TEST(CaptureMarks, WhatIsSavedAndCopiedIsTheMarkedPicture) {
    testing::FakePlatform p;
    capture(p, 30, 10);
    const auto reply = apply(p, R"([{"tool":"box","x":0,"y":0,"width":30,"height":10,"color":"#123456"}])");
    ASSERT_TRUE(reply.ok);
    const auto marked = *p.app.state.current_capture.get()->pngBytes;

    const auto file = std::filesystem::temp_directory_path() / "vorel-marks-test.png";
    ASSERT_TRUE(call(p.app, "save_current_capture", nlohmann::json{{"filePath", file.string()}}).ok);
    // Binary mode keeps the bytes as written, with no newline translation that would spoil the
    // comparison.
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> saved{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove(file);
    EXPECT_EQ(saved, marked);

    ASSERT_TRUE(call(p.app, "copy_capture_image").ok);
    ASSERT_TRUE(p.clipboard.image);
    EXPECT_EQ(*p.clipboard.image, marked);

    // A failed clipboard write must come back as an error reply, not as success.
    p.clipboard.fail_write = true;
    const auto refused = call(p.app, "copy_capture_image");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Unable to write to clipboard.");
}

TEST(CaptureMarks, WithoutACaptureNothingIsDrawnOrCopied) {
    testing::FakePlatform p;
    for (const char* name : {"apply_capture_marks", "copy_capture_image"}) {
        // An empty list is valid when there is a capture, so the refusal here is about the missing
        // capture and not about the arguments.
        const auto reply = call(p.app, name, nlohmann::json{{"marks", nlohmann::json::array()}});
        EXPECT_FALSE(reply.ok) << name;
        EXPECT_EQ(reply.value, "No capture is currently available.") << name;
    }
    EXPECT_FALSE(p.clipboard.image);
}

// One refused list. The name becomes part of the test's name, so it must be unique and hold only
// letters, digits or underscores. The error is just the part after the prefix that all cases
// share.
struct BadMarks {
    const char* name;
    std::string marks;
    std::string error;
};

class RefusedMarks : public ::testing::TestWithParam<BadMarks> {};

// A refused list changes nothing: the capture stays as the last good list left it.
TEST_P(RefusedMarks, SayWhyAndKeepTheCapture) {
    testing::FakePlatform p;
    capture(p, 8, 8);
    // A good list goes first, so that a refusal which fell back to the unmarked picture would be
    // noticed too.
    ASSERT_TRUE(apply(p, R"([{"tool":"box","x":0,"y":0,"width":2,"height":2,"color":"#ffffff"}])").ok);
    const auto before = *p.app.state.current_capture.get()->pngBytes;
    const auto reply = apply(p, GetParam().marks);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "invalid args `marks` for command `apply_capture_marks`: " + GetParam().error);
    EXPECT_EQ(*p.app.state.current_capture.get()->pngBytes, before);
}

// Builds a valid JSON array of n equal boxes, with a comma before each but the first, so that only
// their number can be refused.
std::string many_boxes(std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        out += std::string(i ? "," : "") + R"({"tool":"box","x":0,"y":0,"width":1,"height":1,"color":"#000000"})";
    }
    return out + "]";
}

// Marks are numbered from 0, so ZeroLine, whose first mark is good, reports mark 1. LongText and
// TooMany sit one past their limits, with 2001 bytes against 2000 and 501 marks against 500. A
// block outside 1 to 512 is refused, whereas a small one within it, such as 4, is raised to 8.
INSTANTIATE_TEST_SUITE_P(
    Marks, RefusedMarks,
    ::testing::Values(
        BadMarks{"NotAList", R"({"tool":"box"})", "invalid type: map, expected a sequence of marks"},
        BadMarks{"UnknownTool", R"([{"tool":"blur"}])",
                 "mark 0: unknown tool `blur`, expected pixelate, box, rect, arrow, text or highlight"},
        BadMarks{"MissingField", R"([{"tool":"box","x":0,"y":0,"width":1,"color":"#000000"}])",
                 "mark 0: missing field `height`"},
        BadMarks{"NegativeSize", R"([{"tool":"box","x":0,"y":0,"width":-1,"height":1,"color":"#000000"}])",
                 "mark 0: invalid `width`: invalid value: integer `-1`, expected u32"},
        BadMarks{"BadColour", R"([{"tool":"box","x":0,"y":0,"width":1,"height":1,"color":"red"}])",
                 "mark 0: invalid `color`: `red`, expected #rrggbb"},
        BadMarks{"HugeBlock", R"([{"tool":"pixelate","x":0,"y":0,"width":1,"height":1,"block":100000}])",
                 "mark 0: invalid `block`: `100000` is out of range 1 to 512"},
        BadMarks{"ZeroLine",
                 R"([{"tool":"box","x":0,"y":0,"width":1,"height":1,"color":"#000000"},
                     {"tool":"arrow","x1":0,"y1":0,"x2":1,"y2":1,"color":"#000000","lineWidth":0}])",
                 "mark 1: invalid `lineWidth`: `0` is out of range 1 to 200"},
        BadMarks{"LongText",
                 R"([{"tool":"text","x":0,"y":0,"color":"#000000","fontSize":12,"text":")" + std::string(2001, 'a') +
                     R"("}])",
                 "mark 0: invalid `text`: longer than 2000 bytes"},
        BadMarks{"TooMany", many_boxes(501), "more than 500 marks"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorel
