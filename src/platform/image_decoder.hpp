#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/result.hpp"

namespace vorel::platform {

struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // tightly packed rows, 8-bit R, G, B, A, not premultiplied
};

// Turns the bytes of an image file in any format the desktop can read into
// pixels, upright as image viewers show them.
class ImageDecoder {
public:
    virtual ~ImageDecoder() = default;
    // On failure, the decoder's own description (not shown to the user).
    virtual Result<DecodedImage> decode(std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace vorel::platform
