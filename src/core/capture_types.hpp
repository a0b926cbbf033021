#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorel {

// One capture as PNG. The bytes are immutable once made, so copies of the
// record share them instead of duplicating megabytes under a lock.
struct CurrentCapture {
    std::shared_ptr<const std::vector<std::uint8_t>> pngBytes;
    std::string mimeType = "image/png";
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The picture as grabbed, before any marks: marks are always drawn over
    // these, so taking one back is exact. Empty for captures that take none.
    std::shared_ptr<const std::vector<std::uint8_t>> unmarkedRgba;  // rows of R, G, B, A, no padding
    std::shared_ptr<const std::vector<std::uint8_t>> unmarkedPng;
};

struct CapturePreview {
    std::string dataUrl;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct SelectionRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct CaptureOrigin {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

}  // namespace vorel
