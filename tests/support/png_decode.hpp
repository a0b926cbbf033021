#pragma once

// Reads PNG files with libpng, an encoder-independent check of what we write.

#include <png.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorel::testing {

struct DecodedPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int color_type = 0;
    int interlace = 0;
    std::vector<std::uint8_t> rgba;  // as stored: only valid for 8-bit RGBA files

    [[nodiscard]] const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
        return rgba.data() + (std::size_t{y} * width + x) * 4;
    }
};

// nullopt when libpng rejects the file (bad CRC, broken stream, truncation...).
inline std::optional<DecodedPng> decode_png(std::span<const std::uint8_t> bytes) {
    struct Source {
        std::span<const std::uint8_t> bytes;
        std::size_t at = 0;
    } source{bytes};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    DecodedPng out;
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    png_set_read_fn(png, &source, [](png_structp p, png_bytep data, png_size_t n) {
        auto* s = static_cast<Source*>(png_get_io_ptr(p));
        if (s->bytes.size() - s->at < n) png_error(p, "truncated");
        std::memcpy(data, s->bytes.data() + s->at, n);
        s->at += n;
    });
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    png_get_IHDR(png, info, &w, &h, &out.bit_depth, &out.color_type, &out.interlace, nullptr, nullptr);
    out.width = w;
    out.height = h;
    if (out.bit_depth == 8 && out.color_type == PNG_COLOR_TYPE_RGBA && out.interlace == PNG_INTERLACE_NONE) {
        out.rgba.resize(std::size_t{w} * h * 4);
        rows.resize(h);
        for (png_uint_32 y = 0; y < h; ++y) rows[y] = out.rgba.data() + std::size_t{y} * w * 4;
        png_read_image(png, rows.data());
        png_read_end(png, nullptr);  // checks the stream's trailer and the CRCs to the end
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return out;
}

}  // namespace vorel::testing
