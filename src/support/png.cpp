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
#include <system_error>
#include <thread>

#include "support/deflate_join.hpp"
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

// Screen content (text, window chrome) repeats a few colours in long flat
// runs, and deflate matches it best unfiltered: a glyph's pixels recur as they
// are, where a filter makes them depend on their surroundings. Photos and
// smooth gradients change colour at most pixels or keep meeting new colours.
// Every eighth row is enough to tell.
bool looks_like_screen(const std::uint8_t* data, std::uint32_t width, std::uint32_t height,
                       std::size_t stride) {
    constexpr unsigned cache_bits = 10;
    std::array<std::uint32_t, 1U << cache_bits> seen{};
    std::array<bool, 1U << cache_bits> filled{};
    std::size_t pixels = 0;
    std::size_t changes = 0;
    std::size_t known = 0;
    for (std::uint32_t y = 0; y < height; y += 8) {
        const std::uint8_t* row = data + y * stride + 1;
        std::uint32_t left = 0;
        std::memcpy(&left, row, 4);
        for (std::uint32_t x = 1; x < width; ++x) {
            std::uint32_t px = 0;
            std::memcpy(&px, row + std::size_t{x} * bpp, 4);
            ++pixels;
            if (px == left) continue;
            left = px;
            ++changes;
            const std::uint32_t slot = (px * 2654435761U) >> (32 - cache_bits);
            known += filled[slot] && seen[slot] == px ? 1 : 0;
            seen[slot] = px;
            filled[slot] = true;
        }
    }
    // Measured: text and interfaces change colour at 5-10 % of pixels and find
    // the colour among recent ones 85-98 % of the time; photos change at
    // 13-90 % and find it 20-80 % of the time.
    return pixels != 0 && changes * 5 < pixels && known * 10 >= changes * 7;
}

// Filters rows first to first + count - 1 in place. Rows go bottom-up so that
// the row above is still unfiltered when a row needs it; above is the
// unfiltered row over the first one, or null at the top of the image.
void apply_filter(std::uint8_t* data, std::uint32_t first, std::uint32_t count, std::size_t stride,
                  PngFilter filter, const std::uint8_t* above) {
    if (filter == PngFilter::None) return;  // the type bytes are already 0
    const std::size_t n = stride - 1;
    std::vector<std::uint8_t> zero_row;
    if (above == nullptr) {
        zero_row.assign(n, 0);
        above = zero_row.data();
    }
    auto prev_of = [&](std::uint32_t y, const std::uint8_t* line) {
        return y == first ? above : line - stride + 1;
    };
    if (filter != PngFilter::Adaptive) {
        const int type = static_cast<int>(filter);  // Sub = 1 ... Paeth = 4
        std::vector<std::uint8_t> scratch(n);
        for (std::uint32_t y = first + count; y-- > first;) {
            std::uint8_t* line = data + y * stride;
            filters[type - 1](line + 1, prev_of(y, line), scratch.data(), n);
            line[0] = static_cast<std::uint8_t>(type);
            std::memcpy(line + 1, scratch.data(), n);
        }
        return;
    }
    // Per row, the candidate whose bytes have the lowest order-0 entropy: a
    // closer guess of what deflate's Huffman stage makes of a row than the
    // usual sum of magnitudes (up to 5 % smaller files on photos, measured).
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
    for (std::uint32_t y = first + count; y-- > first;) {
        std::uint8_t* line = data + y * stride;
        const std::uint8_t* prev = prev_of(y, line);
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

constexpr std::size_t zlib_header = 2;
constexpr std::size_t zlib_trailer = 4;
// Below this a band is not worth a thread.
constexpr std::size_t min_band_bytes = std::size_t{64} << 10;

// Rows filtered and compressed apart from the others; every band but the last
// is reopened afterwards so that the next one can follow it in one stream.
struct Band {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    Compressor compressor;
    std::size_t bound = 0;      // room for its compressed bytes
    std::uint8_t* out = nullptr;
    std::size_t size = 0;       // compressed bytes written, 0 on failure
    std::uint32_t adler = 1;
    std::vector<std::uint8_t> above;  // the unfiltered row over the band
};

void run_band(Band& b, std::uint8_t* raw, std::size_t stride, PngFilter filter, bool last) {
    apply_filter(raw, b.first, b.count, stride, filter, b.above.empty() ? nullptr : b.above.data());
    const std::uint8_t* data = raw + b.first * stride;
    const std::size_t bytes = b.count * stride;
    b.adler = static_cast<std::uint32_t>(libdeflate_adler32(1, data, bytes));
    b.size = libdeflate_deflate_compress(b.compressor.get(), data, bytes, b.out, b.bound - 5);
    if (b.size != 0 && !last) b.size = unseal_deflate(b.out, b.size);
}

// The checksum of two pieces joined, from the checksums of each.
std::uint32_t adler32_join(std::uint32_t first, std::uint32_t second, std::size_t second_length) {
    constexpr std::uint32_t mod = 65521;
    const auto rem = static_cast<std::uint32_t>(second_length % mod);
    std::uint32_t a = first & 0xFFFFU;
    std::uint32_t b = static_cast<std::uint32_t>((std::uint64_t{rem} * a) % mod);
    a += (second & 0xFFFFU) + mod - 1;
    b += (first >> 16) + (second >> 16) + mod - rem;
    if (a >= mod) a -= mod;
    if (a >= mod) a -= mod;
    if (b >= 2 * mod) b -= 2 * mod;
    if (b >= mod) b -= mod;
    return b << 16 | a;
}

// Filters and compresses the bands, the first ones on threads of their own
// and the last on this one, then writes one zlib stream to out. Returns its
// length, or 0 on failure.
std::size_t compress_bands(std::vector<Band>& bands, std::uint8_t* raw, std::size_t stride, PngTuning tuning,
                           std::uint8_t* out) {
    const std::size_t row_bytes = stride - 1;
    std::uint8_t* at = out + zlib_header;
    for (std::size_t k = 0; k < bands.size(); ++k) {
        Band& b = bands[k];
        b.out = at;
        at += b.bound;
        // Taken before any band starts, as the band above filters that row.
        if (k != 0) {
            const std::uint8_t* row = raw + (b.first - 1) * stride + 1;
            b.above.assign(row, row + row_bytes);
        }
    }
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k + 1 < bands.size(); ++k) {
        try {
            threads.emplace_back(run_band, std::ref(bands[k]), raw, stride, tuning.filter, false);
        } catch (const std::system_error&) {
            run_band(bands[k], raw, stride, tuning.filter, false);  // no thread to be had: do it here
        }
    }
    run_band(bands.back(), raw, stride, tuning.filter, true);
    for (auto& t : threads) t.join();

    // The zlib header as libdeflate writes it: a 32 KiB window, the level's
    // class and the check bits.
    constexpr std::array<std::uint8_t, 4> level_flags{0x01, 0x5E, 0x9C, 0xDA};
    out[0] = 0x78;
    out[1] = level_flags[tuning.level < 2 ? 0 : tuning.level < 6 ? 1 : tuning.level == 6 ? 2 : 3];
    std::uint8_t* end = out + zlib_header;
    std::uint32_t adler = 1;
    for (const Band& b : bands) {
        if (b.size == 0) return 0;
        std::memmove(end, b.out, b.size);
        end += b.size;
        adler = adler32_join(adler, b.adler, b.count * stride);
    }
    put_u32(end, adler);
    return static_cast<std::size_t>(end + zlib_trailer - out);
}

}  // namespace

PngTuning png_tuning(PngPreset preset) {
    switch (preset) {
        // Measured on a 4K desktop of text, window chrome and a photo (bench/compare_capture.sh).
        // The background: the up filter turns repeated rows and flat areas into runs
        // of zeros, which the run-length coder takes at a fraction of level 1's time.
        // The selection: level 7 is the cheapest level whose files stay at or below
        // libpng's default output on photos (level 6 ends 1-3 % larger); text and
        // interfaces unfiltered end 10-20 % below it. Two bands on two threads
        // cost about 0.1 % in size.
        case PngPreset::Background:
            return {0, PngFilter::Up, PngDeflate::RunLength};
        case PngPreset::Selection:
            return {7, PngFilter::ByContent, PngDeflate::Libdeflate, 2};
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
    const std::size_t stride = canvas.m_stride;
    const std::size_t raw_size = stride * height;
    if (tuning.filter == PngFilter::ByContent) {
        tuning.filter = looks_like_screen(raw, width, height, stride) ? PngFilter::None : PngFilter::Adaptive;
    }

    std::optional<RunLengthZlib> run_length;
    std::vector<Band> bands;
    std::size_t bound = 0;
    if (tuning.deflate == PngDeflate::RunLength) {
        apply_filter(raw, 0, height, stride, tuning.filter, nullptr);
        bound = run_length.emplace(std::span<const std::uint8_t>(raw, raw_size)).size();
    } else {
        const std::size_t count = std::clamp<std::size_t>(
            std::min<std::size_t>(raw_size / min_band_bytes, height), 1, std::max(tuning.threads, 1));
        bands.resize(count);
        bound = zlib_header + zlib_trailer;
        for (std::size_t k = 0; k < count; ++k) {
            Band& b = bands[k];
            b.first = static_cast<std::uint32_t>(height * k / count);
            b.count = static_cast<std::uint32_t>(height * (k + 1) / count) - b.first;
            b.compressor.reset(libdeflate_alloc_compressor(tuning.level));
            if (!b.compressor) return fail("Unable to allocate the PNG compressor.");
            // Room for the empty block that joins a band to the next.
            b.bound = libdeflate_deflate_compress_bound(b.compressor.get(), stride * b.count) + 5;
            bound += b.bound;
        }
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
        stream = compress_bands(bands, raw, stride, tuning, idat + 8);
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
