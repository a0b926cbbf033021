#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorel::recording {

// One picture of the region: B, G, R, X bytes per pixel (what X servers and
// PipeWire's common formats hand out), rows `stride` bytes apart. The buffer
// is allocated once and reused frame after frame.
struct Frame {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;
    // When the picture was taken, on the steady clock, in nanoseconds. The
    // file's timestamps come from this, never from a count of frames.
    std::int64_t captured_ns = 0;

    void allocate(std::uint32_t w, std::uint32_t h) {
        width = w;
        height = h;
        stride = std::size_t{w} * 4;
        pixels.resize(stride * h);
    }
};

}  // namespace vorel::recording
