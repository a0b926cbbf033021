#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/result.hpp"
#include "support/zeroed_buffer.hpp"

namespace vorel {

// The two jobs a PNG is made for; each has its own trade of speed and size,
// chosen by measuring (bench/capture_bench.cpp).
enum class PngPreset {
    Background,  // shown once under the selection and never kept: speed first
    Selection,   // uploaded and saved: small, and still quick
};

enum class PngFilter {
    None,
    Sub,
    Up,
    Average,
    Paeth,
    Adaptive,   // per row, the filter whose bytes look cheapest
    ByContent,  // None for screen content (few colours, long flat runs), Adaptive for the rest
};

enum class PngDeflate {
    Libdeflate,  // general matching at `level`
    RunLength,   // repeats of the previous byte only: several times faster, somewhat larger
};

struct PngTuning {
    int level = 6;  // libdeflate level, 0 to 12
    PngFilter filter = PngFilter::Adaptive;
    PngDeflate deflate = PngDeflate::Libdeflate;
    // Bands of rows filtered and compressed at once, joined into one stream.
    // Libdeflate only; large images only.
    int threads = 1;
};

PngTuning png_tuning(PngPreset preset);

// An 8-bit RGBA image kept in the layout PNG compresses: each row is preceded
// by its filter-type byte, so encoding needs no copy of the pixels. Every pixel
// starts transparent black.
class PngCanvas {
public:
    // Fails when the memory cannot be had; the caller bounds the size first.
    static Result<PngCanvas> create(std::uint32_t width, std::uint32_t height);

    [[nodiscard]] std::uint32_t width() const { return m_width; }
    [[nodiscard]] std::uint32_t height() const { return m_height; }
    // 4 * width bytes of R, G, B, A.
    [[nodiscard]] std::uint8_t* row(std::uint32_t y) { return m_buffer.data() + y * m_stride + 1; }
    [[nodiscard]] const std::uint8_t* row(std::uint32_t y) const {
        return m_buffer.data() + y * m_stride + 1;
    }
    // Bytes from one row to the next.
    [[nodiscard]] std::size_t stride() const { return m_stride; }

private:
    friend Result<std::vector<std::uint8_t>> encode_png(PngCanvas canvas, PngTuning tuning);
    PngCanvas(ZeroedBuffer buffer, std::uint32_t width, std::uint32_t height)
        : m_buffer(std::move(buffer)),
          m_width(width),
          m_height(height),
          m_stride(std::size_t{width} * 4 + 1) {}

    ZeroedBuffer m_buffer;
    std::uint32_t m_width = 0;
    std::uint32_t m_height = 0;
    std::size_t m_stride = 0;
};

// Colour type 6, bit depth 8, no interlacing. Filtering happens in place, so
// the canvas is used up. Fails with the encoder's own message.
Result<std::vector<std::uint8_t>> encode_png(PngCanvas canvas, PngTuning tuning);
inline Result<std::vector<std::uint8_t>> encode_png(PngCanvas canvas, PngPreset preset) {
    return encode_png(std::move(canvas), png_tuning(preset));
}

// Tightly packed RGBA rows, copied into a canvas first.
Result<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                             std::uint32_t height, PngTuning tuning);

}  // namespace vorel
