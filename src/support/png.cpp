#include "support/png.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "support/run_length_deflate.hpp"

namespace vorel {
namespace {

constexpr std::size_t bpp = 4;
constexpr std::uint32_t max_png_side = std::numeric_limits<std::int32_t>::max();
constexpr std::array<std::uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// --- row filters -------------------------------------------------------------
// Each writes the filtered form of cur into out. prev is the unfiltered row
// above, or all zero for the first row.

void filter_sub(const std::uint8_t* cur, const std::uint8_t* /*prev*/, std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < bpp && i < n; ++i) out[i] = cur[i];
    for (std::size_t i = bpp; i < n; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]);
}

void filter_up(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
}

void filter_average(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < bpp && i < n; ++i)
        out[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1));
    for (std::size_t i = bpp; i < n; ++i) {
        const unsigned avg = (unsigned{cur[i - bpp]} + unsigned{prev[i]}) >> 1;
        out[i] = static_cast<std::uint8_t>(cur[i] - avg);
    }
}

inline std::uint8_t paeth(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    const int ab = pb < pa ? b : a;  // a wins ties with b
    const int best = std::min(pa, pb);
    return static_cast<std::uint8_t>(pc < best ? c : ab);  // a and b win ties with c
}

void filter_paeth(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out, std::size_t n) {
    // No left pixel: Paeth picks the one above.
    for (std::size_t i = 0; i < bpp && i < n; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
    for (std::size_t i = bpp; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - paeth(cur[i - bpp], prev[i], prev[i - bpp]));
    }
}

using FilterFn = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t);

// PNG filter type numbers 1 to 4.
constexpr std::array<FilterFn, 4> filters{filter_sub, filter_up, filter_average, filter_paeth};

// Filters every row in place. Rows go bottom-up so that the row above is
// still unfiltered when a row needs it.
void apply_filter(std::uint8_t* data, std::uint32_t height, std::size_t stride, PngFilter filter) {
    if (filter == PngFilter::None) return;  // the type bytes are already 0
    const std::size_t n = stride - 1;
    std::vector<std::uint8_t> zero_row(n, 0);
    if (filter != PngFilter::Adaptive) {
        const int type = static_cast<int>(filter);  // Sub = 1 ... Paeth = 4
        std::vector<std::uint8_t> scratch(n);
        for (std::uint32_t y = height; y-- > 0;) {
            std::uint8_t* line = data + y * stride;
            const std::uint8_t* prev = y == 0 ? zero_row.data() : line - stride + 1;
            filters[type - 1](line + 1, prev, scratch.data(), n);
            line[0] = static_cast<std::uint8_t>(type);
            std::memcpy(line + 1, scratch.data(), n);
        }
        return;
    }
    // Per row, the candidate whose bytes have the lowest order-0 entropy: a
    // closer guess of what deflate's Huffman stage makes of a row than the
    // usual sum of magnitudes, and on decoded-JPEG photos it picks better.
    std::array<std::vector<std::uint8_t>, 4> scratch;
    for (auto& s : scratch) s.resize(n);
    std::vector<float> x_log_x(n + 1, 0.0F);
    for (std::size_t i = 1; i <= n; ++i)
        x_log_x[i] = static_cast<float>(i) * std::log2(static_cast<float>(i));
    auto concentration = [&](const std::uint8_t* bytes) {
        std::array<std::uint32_t, 256> counts{};
        // Every third byte visits all four channels and guesses as well as every byte.
        for (std::size_t i = 0; i < n; i += 3) ++counts[bytes[i]];
        float sum = 0.0F;
        for (std::uint32_t c : counts) sum += x_log_x[c];
        return sum;  // larger means fewer bits
    };
    for (std::uint32_t y = height; y-- > 0;) {
        std::uint8_t* line = data + y * stride;
        const std::uint8_t* prev = y == 0 ? zero_row.data() : line - stride + 1;
        float best_score = concentration(line + 1);
        int best = 0;
        for (int t = 0; t < 4; ++t) {
            filters[t](line + 1, prev, scratch[t].data(), n);
            const float score = concentration(scratch[t].data());
            if (score > best_score) {
                best_score = score;
                best = t + 1;
            }
        }
        line[0] = static_cast<std::uint8_t>(best);
        if (best != 0) std::memcpy(line + 1, scratch[best - 1].data(), n);
    }
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Writes length, type, data (already in place after them) and CRC of one chunk
// starting at p; returns the bytes written.
std::size_t seal_chunk(std::uint8_t* p, const char (&type)[5], std::size_t length) {
    put_u32(p, static_cast<std::uint32_t>(length));
    std::memcpy(p + 4, type, 4);
    const auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, p + 4, length + 4));
    put_u32(p + 8 + length, crc);
    return 12 + length;
}

}  // namespace

PngTuning png_tuning(PngPreset preset) {
    switch (preset) {
        // Measured on a 4K desktop of text, window chrome and a photo (bench/compare_capture.sh).
        // The background: the up filter turns repeated rows and flat areas into runs
        // of zeros, which the run-length coder takes at a fraction of level 1's time.
        // The selection: level 7 with a per-row filter choice is the cheapest setting
        // whose files stay at or below libpng's default output on such content.
        case PngPreset::Background:
            return {0, PngFilter::Up, PngDeflate::RunLength};
        case PngPreset::Selection:
            return {7, PngFilter::Adaptive};
    }
    return {};
}

Result<PngCanvas> PngCanvas::create(std::uint32_t width, std::uint32_t height) {
    const std::size_t stride = std::size_t{width} * bpp + 1;
    if (height != 0 && stride > std::numeric_limits<std::size_t>::max() / height) {
        return fail("Not enough memory.");
    }
    auto buffer = ZeroedBuffer::allocate(stride * height);
    if (!buffer) return std::move(buffer).take_error();
    return PngCanvas(std::move(buffer).value(), width, height);
}

Result<std::vector<std::uint8_t>> encode_png(PngCanvas canvas, PngTuning tuning) {
    const std::uint32_t width = canvas.m_width;
    const std::uint32_t height = canvas.m_height;
    if (width == 0 || height == 0 || width > max_png_side || height > max_png_side) {
        return fail("PNG image size is out of range.");
    }
    if (tuning.level < 0 || tuning.level > 12) return fail("PNG compression level is out of range.");

    std::uint8_t* raw = canvas.m_buffer.data();
    const std::size_t raw_size = canvas.m_stride * height;
    apply_filter(raw, height, canvas.m_stride, tuning.filter);

    Compressor compressor;
    std::optional<RunLengthZlib> run_length;
    std::size_t bound = 0;
    if (tuning.deflate == PngDeflate::RunLength) {
        bound = run_length.emplace(std::span<const std::uint8_t>(raw, raw_size)).size();
    } else {
        compressor.reset(libdeflate_alloc_compressor(tuning.level));
        if (!compressor) return fail("Unable to allocate the PNG compressor.");
        bound = libdeflate_zlib_compress_bound(compressor.get(), raw_size);
    }
    if (bound > max_png_side) return fail("PNG image is too large to encode.");

    // Signature, IHDR, the IDAT header, then the stream; the scratch buffer is
    // only paid for as far as the stream reaches.
    constexpr std::size_t head = signature.size() + 12 + 13 + 8;
    constexpr std::size_t tail = 4 + 12;
    auto out = ZeroedBuffer::allocate(head + bound + tail);
    if (!out) return fail("Not enough memory to encode the PNG image.");
    std::uint8_t* p = out->data();

    std::memcpy(p, signature.data(), signature.size());
    std::uint8_t* ihdr = p + signature.size();
    put_u32(ihdr + 8, width);
    put_u32(ihdr + 12, height);
    ihdr[16] = 8;  // bits per channel
    ihdr[17] = 6;  // RGBA
    ihdr[18] = 0;  // deflate
    ihdr[19] = 0;  // adaptive filtering, per row
    ihdr[20] = 0;  // no interlacing
    std::uint8_t* idat = ihdr + seal_chunk(ihdr, "IHDR", 13);

    std::size_t stream = bound;
    if (run_length) {
        run_length->write(idat + 8);
    } else {
        stream = libdeflate_zlib_compress(compressor.get(), raw, raw_size, idat + 8, bound);
        if (stream == 0) return fail("PNG compression failed.");
    }
    std::uint8_t* iend = idat + seal_chunk(idat, "IDAT", stream);
    std::uint8_t* end = iend + seal_chunk(iend, "IEND", 0);

    return std::vector<std::uint8_t>(p, end);
}

Result<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                             std::uint32_t height, PngTuning tuning) {
    const std::size_t row_bytes = std::size_t{width} * bpp;
    if (height != 0 && rgba.size() / height < row_bytes) return fail("PNG pixel buffer is too short.");
    auto canvas = PngCanvas::create(width, height);
    if (!canvas) return std::move(canvas).take_error();
    for (std::uint32_t y = 0; y < height; ++y) {
        std::memcpy(canvas->row(y), rgba.data() + y * row_bytes, row_bytes);
    }
    return encode_png(std::move(canvas).value(), tuning);
}

}  // namespace vorel
