/*
 * Turns borrowed colour pixels into packed grey, one byte each. The conversion reads rows without
 * checking bounds, so the reader's thread runs the size check on a picture first.
 */
#include "reading/picture.hpp"

#include <cstring>

namespace vorel::reading {
namespace {

// ITU-R BT.601 weights in eighths of a byte: the eye's brightness, close
// enough for telling ink from paper.
constexpr std::uint32_t luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    // The weights add up to 256, so white stays 255: (256 * 255 + 128) >> 8.
    return (77 * r + 150 * g + 29 * b + 128) >> 8;
}

// c (not premultiplied) laid on white with coverage a.
constexpr std::uint32_t on_white(std::uint32_t c, std::uint32_t a) {
    return (c * a + 255 * (255 - a) + 127) / 255;
}

}  // namespace

bool plausible(const PixelView& view, std::size_t available_bytes) {
    // An empty picture passes even with null data; this also keeps height - 1 below from wrapping.
    if (view.width == 0 || view.height == 0) return true;
    if (view.data == nullptr) return false;
    const std::size_t row_bytes = std::size_t{view.width} * 4;
    if (view.stride < row_bytes) return false;
    // The last row needs no padding: width 2, height 3, stride 12 takes 2 * 12 + 8 = 32 bytes.
    return (std::size_t{view.height} - 1) * view.stride + row_bytes <= available_bytes;
}

GreyImage to_grey(const PixelView& view) {
    GreyImage out;
    out.width = view.width;
    out.height = view.height;
    out.pixels.resize(std::size_t{view.width} * view.height);
    for (std::uint32_t y = 0; y < view.height; ++y) {
        const std::uint8_t* in = view.data + y * view.stride;
        std::uint8_t* grey = out.row(y);
        if (view.format == PixelFormat::Rgba) {
            for (std::uint32_t x = 0; x < view.width; ++x) {
                const std::uint8_t* p = in + 4 * x;
                const std::uint32_t a = p[3];
                const std::uint32_t l = luma(p[0], p[1], p[2]);
                grey[x] = static_cast<std::uint8_t>(a == 255 ? l : on_white(l, a));
            }
        } else {
            for (std::uint32_t x = 0; x < view.width; ++x) {
                std::uint32_t word = 0;
                // Copied because a row need not be aligned for 32-bit words.
                std::memcpy(&word, in + 4 * x, 4);
                const std::uint32_t a = word >> 24;
                // Premultiplied colour over white is colour + (255 - a).
                const std::uint32_t l =
                    luma((word >> 16) & 0xFF, (word >> 8) & 0xFF, word & 0xFF) + (255 - a);
                // Passes 255 only when colour exceeds alpha: grey 200 at alpha 100 gives 355.
                grey[x] = static_cast<std::uint8_t>(l > 255 ? 255 : l);
            }
        }
    }
    return out;
}

}  // namespace vorel::reading
