#pragma once

#include <cstdint>
#include <string_view>

namespace vorel::host {

enum class PngShape { Valid, NotPng, Damaged, TooManyPixels };

struct PngCheck {
    PngShape shape = PngShape::NotPng;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Walks every chunk: the signature, IHDR first, each chunk's CRC, IEND last
// with nothing after it. A body that does not start like a PNG is NotPng; one
// that does but breaks off or fails a check is Damaged. An IHDR of more than
// `max_pixels` is TooManyPixels. The image data (IDAT) is inflated, without
// keeping it, and must come to exactly the size the IHDR implies: a stream
// that would inflate to more is Damaged as soon as it passes that size.
PngCheck check_png(std::string_view bytes, std::uint64_t max_pixels = std::uint64_t{1} << 28);

}  // namespace vorel::host
