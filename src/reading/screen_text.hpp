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

// The picture enlarged by scale (1 to 4, fractions too), interpolated
// between pixel centres so that glyph edges stay smooth for the thresholding
// that follows.
GreyImage upscaled(const GreyImage& image, double scale);

}  // namespace vorel::reading
