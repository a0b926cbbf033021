#pragma once

#include <cstdint>

#include "reading/picture.hpp"

namespace vorel::reading {

// What screen text needs before the recogniser sees it. Screens draw small,
// anti-aliased glyphs, often light on dark; the recogniser was trained on
// dark print on paper at a few hundred dots per inch.

// More than half of the picture darker than mid-grey: a dark theme.
bool has_dark_background(const GreyImage& image);

void invert(GreyImage& image);

// The median height, in rows, of the bands of rows that hold ink (the text
// lines), or 0 when nothing stands out from the background. Text is dark on
// light here (invert first).
std::uint32_t typical_line_height(const GreyImage& image);

struct InkBounds {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The rectangle that holds every text line (rows with strokes, as
// typical_line_height counts them) with a margin of `margin` pixels, clipped
// to the picture; empty when no row has strokes, the whole picture when no
// ink can be told from the page. Dark on light (invert first).
InkBounds ink_bounds(const GreyImage& image, std::uint32_t margin);

GreyImage cropped(const GreyImage& image, const InkBounds& area);

// The picture enlarged by scale (1 to 4, fractions too), interpolated
// between pixel centres so that glyph edges stay smooth for the thresholding
// that follows.
GreyImage upscaled(const GreyImage& image, double scale);

}  // namespace vorel::reading
