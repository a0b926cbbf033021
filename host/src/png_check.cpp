/*
 * Checks a PNG held in memory in one pass, without keeping any pixels. check_png() steps from
 * chunk to chunk; raw_size() turns the IHDR into the exact number of filtered bytes, and the IDAT
 * chunks are inflated as one stream into a scratch buffer, overwritten each time, just to count
 * what comes out. The two numbers must agree at IEND. Once the signature has matched, the shape
 * stands at Damaged, so a failed check simply returns.
 */
#include "png_check.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <vector>

namespace vorel::host {
namespace {

constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};

// Read as unsigned char, since plain char may be signed and a byte such as 0x89 would then set the
// higher bits too. 00 00 00 0D gives 13.
std::uint32_t be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

// Bytes of filtered image data the IHDR implies, or 0 for an IHDR that is not valid.
std::uint64_t raw_size(std::uint32_t width, std::uint32_t height, unsigned depth, unsigned color, unsigned interlace) {
    unsigned channels = 0;
    switch (color) {
        case 0: channels = 1; if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return 0; break;
        case 2: channels = 3; if (depth != 8 && depth != 16) return 0; break;
        case 3: channels = 1; if (depth != 1 && depth != 2 && depth != 4 && depth != 8) return 0; break;
        case 4: channels = 2; if (depth != 8 && depth != 16) return 0; break;
        case 6: channels = 4; if (depth != 8 && depth != 16) return 0; break;
        default: return 0;
    }
    const std::uint64_t bits = std::uint64_t{channels} * depth;
    // A row is one filter byte, then its pixels packed into whole bytes: 10 pixels of 1 bit take
    // (10 + 7) / 8 = 2, so 3 in all. A pass without pixels has no filter bytes either.
    const auto rows = [&](std::uint64_t w, std::uint64_t h) -> std::uint64_t {
        if (w == 0 || h == 0) return 0;
        return h * (1 + (w * bits + 7) / 8);
    };
    if (interlace == 0) return rows(width, height);
    if (interlace != 1) return 0;
    // Adam7: (x0, y0, dx, dy) of the seven passes.
    static const unsigned passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                          {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    std::uint64_t total = 0;
    for (const auto& p : passes) {
        // The columns this pass picks, rounded up. With width 5 the second pass (x0 4, dx 8) gets
        // (5 - 4 + 7) / 8 = 1. With width 4 it gets 0; the comparison keeps the unsigned
        // subtraction from wrapping.
        const std::uint64_t w = width > p[0] ? (width - p[0] + p[2] - 1) / p[2] : 0;
        const std::uint64_t h = height > p[1] ? (height - p[1] + p[3] - 1) / p[3] : 0;
        total += rows(w, h);
    }
    return total;
}

}  // namespace

PngCheck check_png(std::string_view bytes, std::uint64_t max_pixels) {
    PngCheck result;
    if (bytes.substr(0, kSignature.size()) != kSignature) return result;
    result.shape = PngShape::Damaged;
    std::size_t at = kSignature.size();
    bool first = true;
    std::uint64_t expected = 0;
    std::uint64_t inflated = 0;
    bool stream_end = false;
    z_stream z{};
    bool z_open = false;
    std::vector<unsigned char> scratch(64 * 1024);
    // Frees zlib's state on whichever return ends the walk, but only once inflateInit has
    // succeeded.
    struct Closer {
        z_stream* z;
        bool* open;
        ~Closer() {
            if (*open) inflateEnd(z);
        }
    } closer{&z, &z_open};
    while (true) {
        // The least a chunk takes is 12 bytes: length, type and CRC, 4 each. `at` never passes the
        // size, so testing by subtraction cannot wrap.
        if (bytes.size() - at < 12) return result;
        const std::uint32_t length = be32(bytes.data() + at);
        if (length > 0x7fffffffu || bytes.size() - at - 12 < length) return result;
        const std::string_view type = bytes.substr(at + 4, 4);
        const std::string_view data = bytes.substr(at + 8, length);
        const std::uint32_t crc = be32(bytes.data() + at + 8 + length);
        // The CRC covers the type and the data, not the length field.
        if (libdeflate_crc32(0, bytes.data() + at + 4, 4 + length) != crc) return result;
        if (first) {
            if (type != "IHDR" || length != 13) return result;
            result.width = be32(data.data());
            result.height = be32(data.data() + 4);
            if (result.width == 0 || result.height == 0 || result.width > 0x7fffffffu ||
                result.height > 0x7fffffffu)
                return result;
            // Both factors are below 2^31, so the 64-bit product cannot overflow. Exactly
            // max_pixels still passes.
            if (std::uint64_t{result.width} * result.height > max_pixels) {
                result.shape = PngShape::TooManyPixels;
                return result;
            }
            expected = raw_size(result.width, result.height, static_cast<unsigned char>(data[8]),
                                static_cast<unsigned char>(data[9]), static_cast<unsigned char>(data[12]));
            // Bytes 10 and 11 are the compression and filter methods, for which PNG defines only
            // 0.
            if (expected == 0 || data[10] != 0 || data[11] != 0) return result;
            if (inflateInit(&z) != Z_OK) return result;
            z_open = true;
            first = false;
        }
        if (type == "IDAT") {
            if (stream_end) return result;  // data after the end of the stream
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
            z.avail_in = static_cast<uInt>(data.size());
            // z keeps its state between chunks, so a stream split over several IDATs goes on where
            // the last one stopped.
            while (z.avail_in > 0 && !stream_end) {
                z.next_out = scratch.data();
                z.avail_out = static_cast<uInt>(scratch.size());
                const int rc = inflate(&z, Z_NO_FLUSH);
                inflated += scratch.size() - z.avail_out;
                // More than the IHDR allows: stop here, whatever the rest would inflate to.
                if (inflated > expected) return result;
                if (rc == Z_STREAM_END) {
                    stream_end = true;
                } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                    return result;
                } else if (rc == Z_BUF_ERROR && z.avail_out != 0) {
                    // No progress despite room for output: zlib needs more input, so leave for the
                    // next chunk instead of looping forever.
                    break;
                }
            }
        }
        at += 12 + length;
        if (type == "IEND") {
            if (at != bytes.size() || length != 0) return result;
            // An image without any IDAT fails here too, as stream_end is still false.
            if (!stream_end || inflated != expected) return result;
            result.shape = PngShape::Valid;
            return result;
        }
    }
}

}  // namespace vorel::host
