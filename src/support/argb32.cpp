/*
 * Converts pixel rows between R, G, B, A bytes with plain colour and premultiplied 32-bit words,
 * one function for each direction. Source and target have their own strides, so their rows may be
 * padded differently. Words are moved with memcpy because byte rows promise no alignment for
 * 32-bit access. A round trip can lose colour detail, the more so the lower the alpha.
 */
#include "support/argb32.hpp"

#include <cstring>

namespace vorel {
namespace {

// Rounds like the usual x * a / 255 done exactly.
constexpr std::uint32_t times_alpha(std::uint32_t c, std::uint32_t a) {
    // For c = 201 and a = 128, t is 25856 and the result 101, as 100.89 rounds.
    const std::uint32_t t = c * a + 128;
    return (t + (t >> 8)) >> 8;
}

}  // namespace

void rgba_to_argb32_premultiplied(const std::uint8_t* source, std::size_t source_stride, std::uint8_t* target,
                                  std::size_t target_stride, std::uint32_t width, std::uint32_t height) {
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* in = source + y * source_stride;
        auto* out = target + y * target_stride;
        // Screens give opaque pixels nearly everywhere; that loop is a plain
        // byte swap the compiler turns into vector code.
        bool opaque = true;
        // One pixel that is not opaque sends its whole row through the general loop; other rows
        // are unaffected.
        for (std::uint32_t x = 0; x < width; ++x) opaque &= in[4 * x + 3] == 0xFF;
        if (opaque) {
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint32_t word = 0xFF000000u | std::uint32_t{in[4 * x]} << 16 |
                                           std::uint32_t{in[4 * x + 1]} << 8 | in[4 * x + 2];
                std::memcpy(out + 4 * x, &word, 4);
            }
            continue;
        }
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t a = in[4 * x + 3];
            // Alpha goes in as it is; only the colours are multiplied.
            const std::uint32_t word = a << 24 | times_alpha(in[4 * x], a) << 16 |
                                       times_alpha(in[4 * x + 1], a) << 8 | times_alpha(in[4 * x + 2], a);
            std::memcpy(out + 4 * x, &word, 4);
        }
    }
}

}  // namespace vorel

namespace vorel {

void argb32_premultiplied_to_rgba(const std::uint8_t* source, std::size_t source_stride, std::uint8_t* target,
                                  std::size_t target_stride, std::uint32_t width, std::uint32_t height) {
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* in = source + y * source_stride;
        std::uint8_t* out = target + y * target_stride;
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint32_t word = 0;
            std::memcpy(&word, in + 4 * x, 4);
            const std::uint32_t a = word >> 24;
            std::uint32_t r = (word >> 16) & 0xFF;
            std::uint32_t g = (word >> 8) & 0xFF;
            std::uint32_t b = word & 0xFF;
            // Alpha 255 leaves nothing to undo, and alpha 0 would divide by zero.
            if (a != 0xFF && a != 0) {
                // Adding a / 2 rounds to the nearest value: 101 at alpha 128 gives 25819 / 128, so
                // 201 again.
                r = (r * 255 + a / 2) / a;
                g = (g * 255 + a / 2) / a;
                b = (b * 255 + a / 2) / a;
            }
            // A colour greater than its alpha overshoots: 200 at alpha 100 gives 510, which the
            // cast alone would wrap to 254.
            out[4 * x] = static_cast<std::uint8_t>(r > 255 ? 255 : r);
            out[4 * x + 1] = static_cast<std::uint8_t>(g > 255 ? 255 : g);
            out[4 * x + 2] = static_cast<std::uint8_t>(b > 255 ? 255 : b);
            out[4 * x + 3] = static_cast<std::uint8_t>(a);
        }
    }
}

}  // namespace vorel
