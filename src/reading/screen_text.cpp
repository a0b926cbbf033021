#include "reading/screen_text.hpp"

#include <algorithm>
#include <array>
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

std::uint32_t typical_line_height(const GreyImage& image) {
    if (image.pixels.empty()) return 0;
    const auto counts = histogram(image);
    const int paper = static_cast<int>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    const int ink_below = paper - ink_contrast;
    if (ink_below <= 0) return 0;

    std::vector<std::uint32_t> bands;
    std::uint32_t run = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.row(y);
        // Two inked pixels make a row of text; one is a speck or a frame's corner.
        std::uint32_t inked = 0;
        for (std::uint32_t x = 0; x < image.width && inked < 2; ++x) inked += row[x] < ink_below;
        if (inked >= 2) {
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

GreyImage upscaled(const GreyImage& image, std::uint32_t factor) {
    if (factor <= 1 || image.pixels.empty()) return image;
    GreyImage out;
    out.width = image.width * factor;
    out.height = image.height * factor;
    out.pixels.resize(std::size_t{out.width} * out.height);

    // Source position of each target column in 1/256ths, clamped at the edges:
    // target centre (x + 0.5) / factor - 0.5.
    const auto positions = [factor](std::uint32_t size) {
        std::vector<std::uint32_t> at(std::size_t{size} * factor);
        const std::int64_t last = (std::int64_t{size} - 1) * 256;
        for (std::size_t i = 0; i < at.size(); ++i) {
            const std::int64_t p = (static_cast<std::int64_t>(2 * i + 1) * 256) / (2 * factor) - 128;
            at[i] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(p, 0, last));
        }
        return at;
    };
    const std::vector<std::uint32_t> xs = positions(image.width);
    const std::vector<std::uint32_t> ys = positions(image.height);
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
