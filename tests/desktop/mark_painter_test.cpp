#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/linux/imaging/cairo_mark_painter.hpp"

namespace vorel {
namespace {

using platform::PaintedMark;

// W x H opaque white pixels in rows with guard bytes after each, so a write
// past a row's end shows.
struct Picture {
    static constexpr std::size_t guard = 12;
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint8_t> bytes;

    Picture(std::uint32_t w, std::uint32_t h) : width(w), height(h), bytes((w * 4 + guard) * h, 0xAB) {
        for (std::uint32_t y = 0; y < h; ++y) std::fill_n(row(y), w * 4, 0xFF);
    }
    std::uint8_t* row(std::uint32_t y) { return bytes.data() + y * stride(); }
    [[nodiscard]] std::size_t stride() const { return width * 4 + guard; }
    std::array<std::uint8_t, 4> at(std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = row(y) + x * 4;
        return {p[0], p[1], p[2], p[3]};
    }
    [[nodiscard]] bool guards_intact() const {
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::size_t k = 0; k < guard; ++k) {
                if (bytes[y * stride() + width * 4 + k] != 0xAB) return false;
            }
        }
        return true;
    }
    platform::MutableRgba view(std::int32_t ox = 0, std::int32_t oy = 0) {
        return {bytes.data(), stride(), width, height, ox, oy};
    }
};

constexpr std::array<std::uint8_t, 4> white{255, 255, 255, 255};
constexpr std::array<std::uint8_t, 4> red{255, 0, 0, 255};

PaintedMark outline(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t line) {
    PaintedMark m;
    m.kind = PaintedMark::Kind::Outline;
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    m.rgb = 0xFF0000;
    m.line_width = line;
    return m;
}

// A frame of whole pixels, inside the rectangle the user drew: nothing blurred, nothing outside.
TEST(CairoMarkPainter, OutlineCoversExactlyTheFrameInsideTheRectangle) {
    Picture picture(20, 16);
    linux_backend::CairoMarkPainter painter;
    const std::vector<PaintedMark> marks{outline(2, 3, 12, 9, 3)};
    ASSERT_TRUE(painter.paint(picture.view(), marks));
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 20; ++x) {
            const bool in_rect = x >= 2 && x < 14 && y >= 3 && y < 12;
            const bool in_hole = x >= 5 && x < 11 && y >= 6 && y < 9;
            EXPECT_EQ(picture.at(x, y), in_rect && !in_hole ? red : white) << x << "," << y;
        }
    }
    EXPECT_TRUE(picture.guards_intact());
}

TEST(CairoMarkPainter, ArrowRunsFromItsStartToItsHead) {
    Picture picture(60, 40);
    linux_backend::CairoMarkPainter painter;
    PaintedMark arrow;
    arrow.kind = PaintedMark::Kind::Arrow;
    arrow.x1 = 5;
    arrow.y1 = 20;
    arrow.x2 = 50;
    arrow.y2 = 20;
    arrow.rgb = 0xFF0000;
    arrow.line_width = 3;
    const std::vector<PaintedMark> marks{arrow};
    ASSERT_TRUE(painter.paint(picture.view(), marks));
    for (std::uint32_t x : {6u, 20u, 40u, 47u}) EXPECT_EQ(picture.at(x, 20), red) << x;
    // The head is wider than the shaft; far from the line nothing changed.
    EXPECT_EQ(picture.at(40, 24), red);
    EXPECT_EQ(picture.at(20, 24), white);
    EXPECT_EQ(picture.at(55, 20), white);
    EXPECT_EQ(picture.at(30, 5), white);
}

TEST(CairoMarkPainter, TextLandsBelowAndRightOfItsCorner) {
    Picture picture(120, 60);
    linux_backend::CairoMarkPainter painter;
    PaintedMark text;
    text.kind = PaintedMark::Kind::Text;
    text.x = 20;
    text.y = 15;
    text.text = "Hi 你好";
    text.rgb = 0x0000FF;
    text.font_size = 24;
    const std::vector<PaintedMark> marks{text};
    ASSERT_TRUE(painter.paint(picture.view(), marks));
    int blue = 0;
    for (std::uint32_t y = 0; y < 60; ++y) {
        for (std::uint32_t x = 0; x < 120; ++x) {
            if (picture.at(x, y) == white) continue;
            EXPECT_GE(x, 19u);
            EXPECT_GE(y, 14u);
            blue += picture.at(x, y) == std::array<std::uint8_t, 4>{0, 0, 255, 255};
        }
    }
    EXPECT_GT(blue, 40);  // solid strokes of the glyphs, not only their soft edges
}

// The pixels may be a piece of a larger picture; shapes beyond it are cut off
// and nothing is written outside it.
TEST(CairoMarkPainter, OriginShiftsTheShapesAndTheEdgesCutThem) {
    Picture picture(10, 10);
    linux_backend::CairoMarkPainter painter;
    const std::vector<PaintedMark> marks{outline(100, 200, 4, 4, 1), outline(95, 195, 30, 30, 2)};
    ASSERT_TRUE(painter.paint(picture.view(100, 200), marks));
    EXPECT_EQ(picture.at(0, 0), red);
    EXPECT_EQ(picture.at(3, 3), red);
    EXPECT_EQ(picture.at(2, 2), white);
    EXPECT_TRUE(picture.guards_intact());
}

}  // namespace
}  // namespace vorel
