/*
 * Checks read_simple_png by round trip: picture() makes repeatable pixels, write_with_libpng() or
 * encode_png() turns them into a PNG in memory, and the reader must give the same pixels back as
 * RGBA. Pictures without alpha go through as_rgba() before the comparison, so that both sides have
 * four bytes per pixel. The last test starts from a file the reader accepts and then hands it
 * variants and other inputs for which it must return no picture.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/png.hpp"
#include "support/png_read.hpp"

namespace vorel {
namespace {

struct Picture {
    std::uint32_t width;
    std::uint32_t height;
    bool alpha;
    std::vector<std::uint8_t> bytes;  // as the file stores them: RGB or RGBA rows
};

// Noise with flat runs and a gradient, so that every filter has work to do.
Picture picture(std::uint32_t width, std::uint32_t height, bool alpha) {
    Picture p{width, height, alpha, {}};
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Unsigned arithmetic wraps at 32 bits by definition, and the start value is fixed, so
            // the same picture comes out on each run.
            seed = seed * 1103515245 + 12345;
            // One run of three pixels in four is flat, and the pattern moves three pixels left per
            // row: x = 0..2 and 12..14 in row 0, x = 9..11 in row 1. Red and alpha hold still
            // there; green and blue go on changing.
            const bool flat = (x / 3 + y) % 4 == 0;
            p.bytes.push_back(flat ? 40 : static_cast<std::uint8_t>(seed >> 16));
            p.bytes.push_back(static_cast<std::uint8_t>(x * 7 + y));
            p.bytes.push_back(static_cast<std::uint8_t>(seed >> 24));
            if (alpha) p.bytes.push_back(static_cast<std::uint8_t>(flat ? 255 : (seed >> 8)));
        }
    }
    return p;
}

// libpng writes the file: the reader is checked against another encoder than ours.
std::vector<std::uint8_t> write_with_libpng(const Picture& p, int filters, int interlace = PNG_INTERLACE_NONE,
                                            bool transparent_colour = false) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // The callback gets `out` back through png_get_io_ptr and appends each piece libpng hands
    // over, so the whole file is complete only after png_write_end.
    png_set_write_fn(
        png, &out,
        [](png_structp s, png_bytep data, png_size_t n) {
            auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(s));
            v->insert(v->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, p.width, p.height, 8, p.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // `filters` is a mask: with one bit set the rows use that filter, with several libpng chooses
    // among them row by row.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
    if (transparent_colour) {
        // Names red 40, green 0, blue 0 as the transparent colour. It must be set before
        // png_write_info, which writes the chunk ahead of the pixel data.
        png_color_16 colour{};
        colour.red = 40;
        png_set_tRNS(png, info, nullptr, 0, &colour);
    }
    png_write_info(png, info);
    const std::size_t stride = std::size_t{p.width} * (p.alpha ? 4 : 3);
    // For Adam7 this returns 7. Each pass is then given all the full rows, and libpng picks out
    // the pixels that belong to it.
    const int passes = interlace == PNG_INTERLACE_NONE ? 1 : png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass) {
        for (std::uint32_t y = 0; y < p.height; ++y) {
            png_write_row(png, const_cast<png_bytep>(p.bytes.data() + y * stride));
        }
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Adds an opaque alpha of 255 to each RGB triple; the steps of three rely on picture() pushing
// exactly three bytes per pixel.
std::vector<std::uint8_t> as_rgba(const Picture& p) {
    if (p.alpha) return p.bytes;
    std::vector<std::uint8_t> rgba;
    for (std::size_t i = 0; i < p.bytes.size(); i += 3) {
        rgba.insert(rgba.end(), {p.bytes[i], p.bytes[i + 1], p.bytes[i + 2], 255});
    }
    return rgba;
}

// One file to write and read back. The name becomes the end of the test's name, so it must be
// unique and made of letters, digits and underscores.
struct Readable {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    bool alpha;
    int filters;
};

class ReadSimplePng : public ::testing::TestWithParam<Readable> {};

TEST_P(ReadSimplePng, GivesExactlyThePixelsWritten) {
    const auto& c = GetParam();
    const auto p = picture(c.width, c.height, c.alpha);
    const auto file = write_with_libpng(p, c.filters);
    const auto read = read_simple_png(file);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->width, c.width);
    EXPECT_EQ(read->height, c.height);
    EXPECT_EQ(read->rgba, as_rgba(p));
}

// The small sizes are edge cases for the filters: one_pixel has neither a left nor an upper
// neighbour, and one_tall_column has no left neighbour in any of its 40 rows.
INSTANTIATE_TEST_SUITE_P(
    Png, ReadSimplePng,
    ::testing::Values(Readable{"rgb_none", 17, 5, false, PNG_FILTER_NONE},
                      Readable{"rgb_sub", 17, 5, false, PNG_FILTER_SUB},
                      Readable{"rgb_up", 17, 5, false, PNG_FILTER_UP},
                      Readable{"rgb_average", 17, 5, false, PNG_FILTER_AVG},
                      Readable{"rgb_paeth", 17, 5, false, PNG_FILTER_PAETH},
                      Readable{"rgb_every_filter", 61, 23, false, PNG_ALL_FILTERS},
                      Readable{"rgba_every_filter", 61, 23, true, PNG_ALL_FILTERS},
                      Readable{"rgba_paeth", 3, 9, true, PNG_FILTER_PAETH},
                      Readable{"one_pixel", 1, 1, true, PNG_ALL_FILTERS},
                      Readable{"one_tall_column", 1, 40, false, PNG_ALL_FILTERS}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadSimplePngOwn, ReadsWhatOurEncoderWritesForEveryPreset) {
    const auto p = picture(97, 31, true);
    for (const auto preset : {PngPreset::Background, PngPreset::Selection}) {
        auto canvas = PngCanvas::create(p.width, p.height);
        ASSERT_TRUE(canvas);
        // Rows are copied one at a time through row(y), so nothing here depends on how far apart
        // the canvas keeps them.
        for (std::uint32_t y = 0; y < p.height; ++y) {
            std::memcpy(canvas->row(y), p.bytes.data() + std::size_t{y} * p.width * 4, std::size_t{p.width} * 4);
        }
        // The canvas is given away to the encoder, which is why each preset fills a new one.
        auto png = encode_png(std::move(canvas).value(), preset);
        ASSERT_TRUE(png);
        const auto read = read_simple_png(*png);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->rgba, p.bytes);
    }
}

// What it leaves to the general decoder, or refuses as damaged: never wrong pixels.
TEST(ReadSimplePngOther, LeavesEverythingElseToTheGeneralDecoder) {
    const auto rgb = picture(13, 7, false);
    const auto good = write_with_libpng(rgb, PNG_ALL_FILTERS);
    // The untouched file must be readable, or the refusals below would prove nothing about the
    // changes made to it.
    ASSERT_TRUE(read_simple_png(good));

    ASSERT_GT(good.size(), 60u);
    auto flipped_pixel_byte = good;
    // Counted from the end, IEND takes 12 bytes and the CRC of the IDAT before it 4, so this is
    // the fourth byte from the end of that chunk's data.
    flipped_pixel_byte.at(good.size() - 20) ^= 0x01;  // inside the last IDAT: its CRC no longer matches
    auto truncated = good;
    // An empty IEND is exactly 12 bytes: length, type and CRC at four each. The pixel data is
    // still whole, so the refusal must come from the missing end.
    truncated.resize(good.size() - 12);  // no IEND

    const struct {
        const char* name;
        std::vector<std::uint8_t> file;
    } cases[] = {
        {"interlaced", write_with_libpng(rgb, PNG_ALL_FILTERS, PNG_INTERLACE_ADAM7)},
        {"transparent colour", write_with_libpng(rgb, PNG_ALL_FILTERS, PNG_INTERLACE_NONE, true)},
        {"damaged data", flipped_pixel_byte},
        {"truncated", truncated},
        {"not a png", std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0}},
        {"empty", {}},
    };
    for (const auto& c : cases) EXPECT_FALSE(read_simple_png(c.file)) << c.name;
}

}  // namespace
}  // namespace vorel
