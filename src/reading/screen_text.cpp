#include "reading/screen_text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vorel::reading {
namespace {

std::array<std::uint64_t, 256> histogram(const GreyImage& image) {
    std::array<std::uint64_t, 256> counts{};
    for (const std::uint8_t p : image.pixels) ++counts[p];
    return counts;
}

// Ink is this much darker than the page's most common shade: enough to pass
// over gradients and JPEG noise, little enough for grey secondary text.
constexpr int ink_contrast = 64;
// Wider than any run of ink inside a glyph of the sizes that need enlarging.
constexpr std::uint32_t longest_stroke = 48;

}  // namespace

bool has_dark_background(const GreyImage& image) {
    const auto counts = histogram(image);
    std::uint64_t dark = 0;
    for (std::size_t v = 0; v < 128; ++v) dark += counts[v];
    return dark * 2 > image.pixels.size();
}

void invert(GreyImage& image) {
    for (std::uint8_t& p : image.pixels) p = static_cast<std::uint8_t>(255 - p);
}

namespace {

// Whether a row holds text: two strokes or more; one is a speck or a frame's
// edge. A stretch of ink longer than a glyph is a dark panel or a bar, not
// text, however many rows it spans.
bool text_row(const std::uint8_t* row, std::uint32_t width, int ink_below, std::uint32_t* first,
              std::uint32_t* last) {
    std::uint32_t strokes = 0;
    std::uint32_t length = 0;
    for (std::uint32_t x = 0; x <= width; ++x) {
        if (x < width && row[x] < ink_below) {
            ++length;
        } else if (length > 0) {
            if (length <= longest_stroke) {
                ++strokes;
                *first = std::min(*first, x - length);
                *last = std::max(*last, x - 1);
            }
            length = 0;
        }
    }
    return strokes >= 2;
}

int ink_threshold(const GreyImage& image) {
    const auto counts = histogram(image);
    const int paper = static_cast<int>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    return paper - ink_contrast;
}

}  // namespace

std::uint32_t typical_line_height(const GreyImage& image) {
    if (image.pixels.empty()) return 0;
    const int ink_below = ink_threshold(image);
    if (ink_below <= 0) return 0;

    std::vector<std::uint32_t> bands;
    std::uint32_t run = 0;
    std::uint32_t first = UINT32_MAX;
    std::uint32_t last = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        if (text_row(image.row(y), image.width, ink_below, &first, &last)) {
            ++run;
        } else if (run > 0) {
            bands.push_back(run);
            run = 0;
        }
    }
    if (run > 0) bands.push_back(run);
    if (bands.empty()) return 0;
    std::nth_element(bands.begin(), bands.begin() + bands.size() / 2, bands.end());
    return bands[bands.size() / 2];
}

InkBounds ink_bounds(const GreyImage& image, std::uint32_t margin) {
    InkBounds bounds;
    if (image.pixels.empty()) return bounds;
    const int ink_below = ink_threshold(image);
    // Text lighter than its page (a dark page not inverted) is not measured.
    if (ink_below <= 0) return {0, 0, image.width, image.height};
    std::uint32_t first_x = UINT32_MAX;
    std::uint32_t last_x = 0;
    std::uint32_t first_y = UINT32_MAX;
    std::uint32_t last_y = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::uint32_t row_first = UINT32_MAX;
        std::uint32_t row_last = 0;
        if (!text_row(image.row(y), image.width, ink_below, &row_first, &row_last)) continue;
        first_y = std::min(first_y, y);
        last_y = y;
        first_x = std::min(first_x, row_first);
        last_x = std::max(last_x, row_last);
    }
    if (first_y == UINT32_MAX) return bounds;
    bounds.x = first_x > margin ? first_x - margin : 0;
    bounds.y = first_y > margin ? first_y - margin : 0;
    bounds.width = std::min(image.width, last_x + 1 + margin) - bounds.x;
    bounds.height = std::min(image.height, last_y + 1 + margin) - bounds.y;
    return bounds;
}

GreyImage cropped(const GreyImage& image, const InkBounds& area) {
    GreyImage out;
    out.width = area.width;
    out.height = area.height;
    out.pixels.resize(std::size_t{area.width} * area.height);
    for (std::uint32_t y = 0; y < area.height; ++y) {
        std::copy_n(image.row(area.y + y) + area.x, area.width, out.row(y));
    }
    return out;
}

GreyImage upscaled(const GreyImage& image, double scale) {
    if (scale <= 1.0 || image.pixels.empty()) return image;
    GreyImage out;
    out.width = static_cast<std::uint32_t>(std::lround(image.width * scale));
    out.height = static_cast<std::uint32_t>(std::lround(image.height * scale));
    out.pixels.resize(std::size_t{out.width} * out.height);

    // Source position of each target row or column in 1/256ths, clamped at
    // the edges: target centre (i + 0.5) / scale - 0.5.
    const auto positions = [scale](std::uint32_t from, std::uint32_t to) {
        std::vector<std::uint32_t> at(to);
        const double last = (double(from) - 1) * 256;
        for (std::uint32_t i = 0; i < to; ++i) {
            const double p = ((i + 0.5) / scale - 0.5) * 256;
            at[i] = static_cast<std::uint32_t>(std::lround(std::clamp(p, 0.0, last)));
        }
        return at;
    };
    const std::vector<std::uint32_t> xs = positions(image.width, out.width);
    const std::vector<std::uint32_t> ys = positions(image.height, out.height);
    std::vector<std::uint32_t> across(out.width);  // one source row widened, times 256
    std::vector<std::uint32_t> across_next(out.width);
    const auto widen = [&](std::uint32_t y, std::vector<std::uint32_t>& into) {
        const std::uint8_t* row = image.row(y);
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const std::uint32_t left = xs[x] >> 8;
            const std::uint32_t w = xs[x] & 0xFF;
            const std::uint32_t right = std::min(left + 1, image.width - 1);
            into[x] = row[left] * (256 - w) + row[right] * w;
        }
    };
    std::uint32_t widened = UINT32_MAX;
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const std::uint32_t top = ys[y] >> 8;
        const std::uint32_t w = ys[y] & 0xFF;
        const std::uint32_t bottom = std::min(top + 1, image.height - 1);
        if (widened != top) {
            widen(top, across);
            widen(bottom, across_next);
            widened = top;
        }
        std::uint8_t* target = out.row(y);
        for (std::uint32_t x = 0; x < out.width; ++x) {
            target[x] = static_cast<std::uint8_t>((across[x] * (256 - w) + across_next[x] * w + 32768) >> 16);
        }
    }
    return out;
}

}  // namespace vorel::reading
