#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorel {

struct RgbaPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // tightly packed rows, 8-bit R, G, B, A, not premultiplied
};

// Reads the PNGs screenshot tools write (8-bit RGB or RGBA, not interlaced)
// several times faster than a general decoder: one inflate of the whole
// stream, then the filters undone in place. Anything else, or any damage
// (a bad CRC, a short or overlong stream, an unknown filter), gives nullopt,
// and the caller reads the file with a general decoder instead.
std::optional<RgbaPixels> read_simple_png(std::span<const std::uint8_t> bytes);

}  // namespace vorel
