#pragma once

#include <cstdint>
#include <string_view>

namespace vorel::host {

enum class PngShape { Valid, NotPng, Damaged };

struct PngCheck {
    PngShape shape = PngShape::NotPng;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Walks every chunk: the signature, IHDR first, each chunk's CRC, IEND last
// with nothing after it. A body that does not start like a PNG is NotPng; one
// that does but breaks off or fails a check is Damaged.
PngCheck check_png(std::string_view bytes);

}  // namespace vorel::host
