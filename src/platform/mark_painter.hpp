#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "support/result.hpp"

namespace vorel::platform {

// A shape drawn over a capture, in the capture's physical pixels. Which
// fields count depends on the kind.
struct PaintedMark {
    enum class Kind { Outline, Arrow, Text };
    Kind kind = Kind::Outline;
    std::int32_t x = 0;  // Outline: the rectangle; Text: the top-left of the text
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t x1 = 0;  // Arrow: from (x1, y1) to the head at (x2, y2)
    std::int32_t y1 = 0;
    std::int32_t x2 = 0;
    std::int32_t y2 = 0;
    std::uint32_t rgb = 0;  // 0xRRGGBB
    std::uint32_t line_width = 1;
    std::uint32_t font_size = 16;
    std::string text;
};

// Rows of R, G, B, A pixels that the painter changes in place; (origin_x,
// origin_y) is where the first pixel lies in the marks' coordinates.
struct MutableRgba {
    std::uint8_t* first = nullptr;
    std::size_t stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t origin_x = 0;
    std::int32_t origin_y = 0;
};

// Draws lines, arrows and text with the platform's 2D library and fonts;
// what is plain pixel arithmetic (blocks, fills) stays in the core.
class MarkPainter {
public:
    virtual ~MarkPainter() = default;
    virtual Status paint(const MutableRgba& pixels, std::span<const PaintedMark> marks) = 0;
};

}  // namespace vorel::platform
