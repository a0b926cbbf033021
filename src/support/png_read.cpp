#include "support/png_read.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vorel {
namespace {

constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// As many pixels as one capture may hold: larger files are not screenshots.
constexpr std::uint64_t max_pixels = std::uint64_t{1} << 28;

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// p = a + b - c; the distances from p to a, b and c, without p.
int paeth(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    const int ab = pb < pa ? b : a;
    return pc < std::min(pa, pb) ? c : ab;
}

// Undoes one row's filter in place; `prior` is the row above, already undone
// (a row of zeros for the first row). The first pixel has no left neighbour,
// so it is done apart and the loops over the rest need no test per byte.
bool unfilter(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prior, std::size_t length, std::size_t bpp) {
    switch (type) {
        case 0:
            return true;
        case 1:
            for (std::size_t i = bpp; i < length; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
            return true;
        case 2:
            for (std::size_t i = 0; i < length; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
            return true;
        case 3:
            for (std::size_t i = 0; i < bpp; ++i) row[i] = static_cast<std::uint8_t>(row[i] + (prior[i] >> 1));
            for (std::size_t i = bpp; i < length; ++i) {
                row[i] = static_cast<std::uint8_t>(row[i] + ((row[i - bpp] + prior[i]) >> 1));
            }
            return true;
        case 4:
            // With nothing to the left, Paeth picks the byte above.
            for (std::size_t i = 0; i < bpp; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
            for (std::size_t i = bpp; i < length; ++i) {
                row[i] = static_cast<std::uint8_t>(row[i] + paeth(row[i - bpp], prior[i], prior[i - bpp]));
            }
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<RgbaPixels> read_simple_png(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8 || std::memcmp(bytes.data(), signature, 8) != 0) return std::nullopt;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t bpp = 0;
    std::vector<std::uint8_t> compressed;
    bool ended = false;
    for (std::size_t at = 8; !ended;) {
        if (bytes.size() - at < 12) return std::nullopt;
        const std::uint32_t length = be32(bytes.data() + at);
        if (length > bytes.size() - at - 12) return std::nullopt;
        const std::uint8_t* type = bytes.data() + at + 4;
        const std::uint8_t* data = type + 4;
        const auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, type, std::size_t{length} + 4));
        if (crc != be32(data + length)) return std::nullopt;
        const bool first = at == 8;
        at += std::size_t{length} + 12;
        if (std::memcmp(type, "IHDR", 4) == 0) {
            // 8-bit, RGB (2) or RGBA (6), the only compression and filter method, no interlace.
            if (!first || length != 13 || data[8] != 8 || (data[9] != 2 && data[9] != 6) || data[10] != 0 ||
                data[11] != 0 || data[12] != 0) {
                return std::nullopt;
            }
            width = be32(data);
            height = be32(data + 4);
            bpp = data[9] == 6 ? 4 : 3;
            if (width == 0 || height == 0 || std::uint64_t{width} * height > max_pixels) return std::nullopt;
        } else if (first) {
            return std::nullopt;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            compressed.insert(compressed.end(), data, data + length);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            ended = true;
        } else if (std::memcmp(type, "tRNS", 4) == 0 || std::memcmp(type, "PLTE", 4) == 0) {
            return std::nullopt;  // a colour that means transparent: the general decoder's to apply
        } else if ((type[0] & 0x20) == 0) {
            return std::nullopt;  // a critical chunk this reader does not know
        }
    }
    if (bpp == 0 || compressed.empty()) return std::nullopt;

    const std::size_t stride = std::size_t{width} * bpp;
    const std::size_t filtered_size = (stride + 1) * height;
    std::vector<std::uint8_t> filtered(filtered_size);
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater(libdeflate_alloc_decompressor());
    if (!inflater) return std::nullopt;
    std::size_t produced = 0;
    if (libdeflate_zlib_decompress(inflater.get(), compressed.data(), compressed.size(), filtered.data(),
                                   filtered.size(), &produced) != LIBDEFLATE_SUCCESS ||
        produced != filtered_size) {
        return std::nullopt;
    }
    compressed = {};

    RgbaPixels out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    const std::vector<std::uint8_t> zeros(stride);
    const std::uint8_t* prior = zeros.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* line = filtered.data() + y * (stride + 1);
        std::uint8_t* row = line + 1;
        if (!unfilter(line[0], row, prior, stride, bpp)) return std::nullopt;
        prior = row;
        std::uint8_t* to = out.rgba.data() + std::size_t{y} * width * 4;
        if (bpp == 4) {
            std::memcpy(to, row, stride);
        } else {
            for (std::uint32_t x = 0; x < width; ++x) {
                to[4 * x] = row[3 * x];
                to[4 * x + 1] = row[3 * x + 1];
                to[4 * x + 2] = row[3 * x + 2];
                to[4 * x + 3] = 255;
            }
        }
    }
    return out;
}

}  // namespace vorel
