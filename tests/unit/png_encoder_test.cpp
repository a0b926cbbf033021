/*
 * Encodes pictures made from fixed seeds and decodes them again, expecting the same pixels at
 * every tuning listed. Below the encoder, the DeflateJoin tests compress pieces apart, take the
 * end mark off all but the last with unseal_deflate and inflate the result as one stream. The
 * run-length coder gets runs cut to awkward lengths, the canvas is checked for zeroed memory, and
 * bad sizes, levels and buffers must give their messages. Base64 is compared with known vectors
 * and with OpenSSL.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <libdeflate.h>

#include <algorithm>
#include <random>
#include <string>

#include "support/base64.hpp"
#include "support/deflate_join.hpp"
#include "support/named_cases.hpp"
#include "support/png.hpp"
#include "support/png_decode.hpp"

namespace vorel {
namespace {

using testing::PrintTo;

// Content that exercises every filter: smooth ramps, noise, flat runs and
// transparent holes, at a width that is not a multiple of anything handy.
std::vector<std::uint8_t> sample_pixels(std::uint32_t w, std::uint32_t h) {
    // A fixed seed gives the same pixels in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
            // The vector starts zeroed, so skipping a pixel leaves all four of its bytes at 0.
            if ((x / 5 + y / 3) % 7 == 0) continue;  // transparent black
            // Rows change character in groups of four: 0 to 3 are smooth, 4 to 7 noisy, and so on.
            const bool noisy = (y / 4) % 2 == 1;
            // The ramp wraps at a byte: x = 37 gives 259, stored as 3.
            p[0] = static_cast<std::uint8_t>(noisy ? rng() : x * 7);
            p[1] = static_cast<std::uint8_t>(noisy ? rng() : y * 11);
            p[2] = static_cast<std::uint8_t>((x * y) ^ (noisy ? rng() : 0));
            // Every third column is opaque and the others lie between 128 and 255, so a drawn
            // pixel is never fully transparent.
            p[3] = static_cast<std::uint8_t>(x % 3 == 0 ? 255 : 128 + (rng() % 128));
        }
    }
    return px;
}

// The kinds of picture a capture holds, each filled pixel by pixel.
struct Picture {
    const char* name;
    std::uint32_t w, h;
    // May leave p untouched, because draw() hands over zeroed memory. The generator is shared by
    // the whole picture, so how many numbers one pixel takes shifts the noise of those after it.
    void (*fill)(std::uint32_t x, std::uint32_t y, std::mt19937& rng, std::uint8_t* p);
};

void fill_photo(std::uint32_t x, std::uint32_t y, std::mt19937& rng, std::uint8_t* p) {
    // Smooth light with grain, opaque, as a decoded photo looks.
    const int grain = static_cast<int>(rng() % 9) - 4;
    // The grain runs from -4 to 4 and is the same for the three colours. Without the clamp, 0 with
    // a grain of -4 would wrap to 252 and leave a bright speck.
    p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>((x + y) / 3 % 256) + grain, 0, 255));
    p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * y / 97 % 256) + grain, 0, 255));
    p[2] = static_cast<std::uint8_t>(std::clamp(200 - static_cast<int>(y / 2 % 200) + grain, 0, 255));
    p[3] = 255;
}
void fill_gaps(std::uint32_t x, std::uint32_t y, std::mt19937& rng, std::uint8_t* p) {
    // Monitors of different sizes: transparent black where none reaches.
    if (x > 150 && y < 60) return;
    // In a picture 263 wide the gap is the 112 columns from 151 on, in the top 60 rows. In the
    // one-column picture x stays 0, so no gap appears there.
    fill_photo(x, y, rng, p);
}
void fill_flat(std::uint32_t, std::uint32_t, std::mt19937&, std::uint8_t* p) {
    p[0] = 0x3A;
    p[1] = 0x5F;
    p[2] = 0x7F;
    p[3] = 255;
}
void fill_noise(std::uint32_t, std::uint32_t, std::mt19937& rng, std::uint8_t* p) {
    // Alpha is random too, so colour under low or zero alpha has to come back unchanged.
    for (int c = 0; c < 4; ++c) p[c] = static_cast<std::uint8_t>(rng());
}
void fill_text(std::uint32_t x, std::uint32_t y, std::mt19937&, std::uint8_t* p) {
    // Dark glyph strokes with grey edges on a light window, lines of 16 rows.
    const std::uint32_t gx = x % 9;
    const std::uint32_t gy = y % 16;
    // Within a cell of 9 by 16, glyphs use rows 4 to 12: an upright in column 2, missing in every
    // third cell, and a bar along row 8 in columns 0 to 5.
    const bool stroke = gy > 3 && gy < 13 && ((gx == 2 && (x / 9 + y / 16) % 3 != 0) || (gy == 8 && gx < 6));
    const bool edge = gy > 3 && gy < 13 && gx == 3;
    // Where the bar crosses the edge column both flags are set, and the stroke wins because it is
    // tested first.
    const std::uint8_t v = stroke ? 0x20 : edge ? 0x90 : 0xF4;
    p[0] = p[1] = v;
    // Strokes get 0x30 in blue against 0x20 in red and green, so the picture is not pure grey.
    p[2] = static_cast<std::uint8_t>(v + (stroke ? 0x10 : 0));
    p[3] = 255;
}

// Each picture starts from the same seed, so adding one to the table does not change the others.
std::vector<std::uint8_t> draw(const Picture& picture) {
    std::mt19937 rng(5);
    std::vector<std::uint8_t> px(std::size_t{picture.w} * picture.h * 4, 0);
    for (std::uint32_t y = 0; y < picture.h; ++y) {
        // The row-by-row order is part of the result, since the fill functions draw from one
        // generator.
        for (std::uint32_t x = 0; x < picture.w; ++x) picture.fill(x, y, rng, &px[(std::size_t{y} * picture.w + x) * 4]);
    }
    return px;
}

// 263 x 141 x 4 bytes is over two bands' worth, so the band-joining path runs;
// the small ones take a single band.
const Picture pictures[] = {
    {"photo", 263, 141, fill_photo}, {"gaps", 263, 141, fill_gaps},   {"flat", 263, 141, fill_flat},
    {"noise", 263, 141, fill_noise}, {"text", 263, 141, fill_text},   {"small_text", 40, 33, fill_text},
    {"small_noise", 17, 5, fill_noise}, {"one_pixel", 1, 1, fill_photo}, {"one_column", 1, 300, fill_gaps},
};

// Where a tuning below gives only a level and a filter, its remaining fields keep their defaults.
struct TuningCase {
    const char* name;
    PngTuning tuning;
};

class PngRoundTrip : public ::testing::TestWithParam<TuningCase> {};

TEST_P(PngRoundTrip, LibpngReadsBackTheExactPixels) {
    // An ASSERT inside this lambda returns from the lambda alone, so one failed picture does not
    // stop the rest; the text in what tells them apart.
    auto check = [&](const std::vector<std::uint8_t>& pixels, std::uint32_t w, std::uint32_t h,
                     const std::string& what) {
        auto png = encode_png(pixels, w, h, GetParam().tuning);
        ASSERT_TRUE(png) << what << ": " << png.error();
        auto decoded = testing::decode_png(*png);
        ASSERT_TRUE(decoded) << what;
        EXPECT_EQ(decoded->width, w) << what;
        EXPECT_EQ(decoded->height, h) << what;
        EXPECT_EQ(decoded->bit_depth, 8) << what;
        // The output must stay 8-bit RGBA even for opaque or single-colour pictures: the encoder
        // may not switch to a smaller colour type.
        EXPECT_EQ(decoded->color_type, PNG_COLOR_TYPE_RGBA) << what;
        EXPECT_EQ(decoded->interlace, PNG_INTERLACE_NONE) << what;
        EXPECT_TRUE(decoded->rgba == pixels) << what;
    };
    // Single pixels, a single column and a wide two-row strip have few or no neighbours to the
    // left or above, where the filters must take zeros instead.
    for (auto [w, h] : {std::pair{37u, 23u}, std::pair{1u, 1u}, std::pair{1u, 9u}, std::pair{300u, 2u}}) {
        check(sample_pixels(w, h), w, h, "mixed " + std::to_string(w) + "x" + std::to_string(h));
    }
    for (const Picture& picture : pictures) check(draw(picture), picture.w, picture.h, picture.name);
}

INSTANTIATE_TEST_SUITE_P(
    Png, PngRoundTrip,
    ::testing::Values(TuningCase{"background", png_tuning(PngPreset::Background)},
                      TuningCase{"selection", png_tuning(PngPreset::Selection)},
                      TuningCase{"stored", {0, PngFilter::None}}, TuningCase{"sub", {1, PngFilter::Sub}},
                      TuningCase{"up", {3, PngFilter::Up}}, TuningCase{"average", {6, PngFilter::Average}},
                      TuningCase{"paeth", {6, PngFilter::Paeth}},
                      TuningCase{"adaptive_max", {12, PngFilter::Adaptive}},
                      TuningCase{"by_content", {4, PngFilter::ByContent}},
                      // Bands compressed apart: stored blocks, fast and slow matchers, and
                      // more bands than threads would ever give.
                      TuningCase{"bands_stored", {0, PngFilter::Paeth, PngDeflate::Libdeflate, 2}},
                      TuningCase{"bands_fast", {1, PngFilter::Adaptive, PngDeflate::Libdeflate, 2}},
                      TuningCase{"bands_many", {9, PngFilter::ByContent, PngDeflate::Libdeflate, 7}},
                      TuningCase{"run_length_unfiltered", {0, PngFilter::None, PngDeflate::RunLength}},
                      TuningCase{"run_length_paeth", {0, PngFilter::Paeth, PngDeflate::RunLength}}),
    [](const auto& info) { return std::string(info.param.name); });

// Pieces compressed apart and unsealed must inflate as one stream to the
// pieces joined, whatever blocks the compressor chose (stored, fixed, dynamic).
TEST(DeflateJoin, UnsealedPiecesInflateAsOneStream) {
    std::mt19937 rng(9);
    // Random bytes do not compress, which pushes the compressor towards stored blocks. One such
    // block holds at most 65535 bytes, so 70000 need more than one.
    std::vector<std::uint8_t> noise(70000);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> text(200000);
    // A phrase that repeats every 20 bytes, with one byte altered every 997, so matches are long
    // but do not run through the whole piece.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = "the quick brown fox "[i % 20] + (i % 997 == 0 ? 1 : 0);
    const std::vector<std::uint8_t> tiny{1, 2, 3};
    const std::vector<std::uint8_t> zeros(100000, 0);
    // Puts unlike pieces next to each other and has the tiny one both in the middle and at the
    // end, where it stays sealed.
    const std::vector<std::vector<std::uint8_t>> pieces{text, noise, tiny, zeros, text, tiny};

    // Level 0 only stores, and 12 is the highest level that encode_png accepts below.
    for (int level : {0, 1, 6, 12}) {
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        ASSERT_NE(c, nullptr);
        std::vector<std::uint8_t> joined_stream;
        std::vector<std::uint8_t> joined_data;
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            const auto& piece = pieces[k];
            // unseal_deflate works in place and is told only the stream's length, so the caller
            // has to leave room behind it. The five extra bytes are held back from the compressor
            // in the next call.
            std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(c, piece.size()) + 5);
            std::size_t size = libdeflate_deflate_compress(c, piece.data(), piece.size(), out.data(), out.size() - 5);
            ASSERT_NE(size, 0u);
            // The last piece keeps its final-block mark. If an earlier one kept its own, inflating
            // would stop there and in_used would fall short of the stream.
            if (k + 1 != pieces.size()) {
                size = unseal_deflate(out.data(), size);
                ASSERT_NE(size, 0u) << "level " << level << ", piece " << k;
            }
            joined_stream.insert(joined_stream.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
            joined_data.insert(joined_data.end(), piece.begin(), piece.end());
        }
        libdeflate_free_compressor(c);

        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        std::vector<std::uint8_t> inflated(joined_data.size());
        std::size_t in_used = 0;
        std::size_t out_used = 0;
        // The extended call reports how much it read and wrote. The output buffer is exactly as
        // large as the data, so a stream that produced more would fail instead of being cut.
        const auto result = libdeflate_deflate_decompress_ex(d, joined_stream.data(), joined_stream.size(),
                                                              inflated.data(), inflated.size(), &in_used, &out_used);
        libdeflate_free_decompressor(d);
        ASSERT_EQ(result, LIBDEFLATE_SUCCESS) << "level " << level;
        // Nothing may be left over after the final block.
        EXPECT_EQ(in_used, joined_stream.size()) << "level " << level;
        EXPECT_EQ(out_used, joined_data.size()) << "level " << level;
        EXPECT_TRUE(inflated == joined_data) << "level " << level;
    }
}

// A stream that is cut short, runs on past its final block, or is not deflate
// at all is refused and left as it was.
TEST(DeflateJoin, RefusesWhatIsNotOneWholeStream) {
    std::vector<std::uint8_t> data(5000);
    // Squares divided by seven give bytes with some structure but no simple repeat.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * i / 7);
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    std::vector<std::uint8_t> stream(libdeflate_deflate_compress_bound(c, data.size()) + 16);
    const std::size_t size = libdeflate_deflate_compress(c, data.data(), data.size(), stream.data(), stream.size());
    libdeflate_free_compressor(c);
    ASSERT_NE(size, 0u);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<std::uint8_t> trailing(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(size));
    // One byte after a complete stream: the final block ends before the given length does.
    trailing.push_back(0x55);
    // Bits are read from the low end: 0x07 is a 1 for the final block, then the type 3.
    std::vector<std::uint8_t> reserved_type{0x07, 0x00, 0x00};  // final block of the reserved type 3
    for (const auto& [name, bytes] :
         {Case{"cut short", std::vector<std::uint8_t>(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(size / 2))},
          Case{"trailing byte", trailing}, Case{"reserved block type", reserved_type}}) {
        std::vector<std::uint8_t> buffer = bytes;
        // The spare bytes are room to write in, not input: the call below is given bytes.size(),
        // without them.
        buffer.resize(bytes.size() + 5, 0xEE);
        EXPECT_EQ(unseal_deflate(buffer.data(), bytes.size()), 0u) << name;
        // A refusal must not have changed a bit of the input, so a caller still has its original
        // stream.
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.begin())) << name;
    }
}

// Runs of every awkward length (around the longest match of 258, and splits
// that would leave a stub of one or two), a picture that is one long run,
// and one with no runs at all.
TEST(Png, RunLengthCoderRoundTripsRunsOfEveryLength) {
    std::vector<std::uint8_t> runs;
    std::uint8_t value = 1;
    // A deflate match covers 3 to 258 bytes. 259 and 260 leave 1 and 2 after a full match, too
    // short for a second one, and 517 and 518 do the same after two full matches (2 * 258 = 516).
    for (std::size_t len :
         {1, 2, 3, 4, 5, 9, 255, 257, 258, 259, 260, 261, 262, 263, 515, 516, 517, 518, 519, 1000}) {
        runs.insert(runs.end(), len + 1, value);  // +1: the first byte of a run goes out as a literal
        // Two neighbouring runs cannot share a value and merge: v * 7 + 3 = v modulo 256 would
        // need 6v to be odd.
        value = static_cast<std::uint8_t>(value * 7 + 3);
    }
    // Pads to whole pixels of four bytes. The lengths above add up to 5704 bytes, already 1426
    // pixels, so this matters only once the list changes.
    runs.resize((runs.size() + 3) / 4 * 4, value);
    std::mt19937 rng(11);
    std::vector<std::uint8_t> noise(64 * 64 * 4);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> pixels;
        std::uint32_t w, h;
    };
    // The runs lie in one row, because a second row would put a filter byte in the middle of them.
    for (const auto& c : {Case{"runs", runs, static_cast<std::uint32_t>(runs.size() / 4), 1},
                          Case{"transparent", std::vector<std::uint8_t>(300 * 200 * 4, 0), 300, 200},
                          Case{"noise", noise, 64, 64}}) {
        // For a single row, Up subtracts a row of zeros and leaves the runs as they are; on the
        // noise it changes every row after the first.
        for (auto filter : {PngFilter::None, PngFilter::Up}) {
            auto png = encode_png(c.pixels, c.w, c.h, {0, filter, PngDeflate::RunLength});
            ASSERT_TRUE(png) << c.name;
            auto decoded = testing::decode_png(*png);
            ASSERT_TRUE(decoded) << c.name;
            EXPECT_TRUE(decoded->rgba == c.pixels) << c.name;
        }
    }
}

TEST(Png, RefusesWhatCannotBeEncoded) {
    // 64 bytes are exactly 4 x 4 pixels, so the level case fails for its level alone, while 5 x 4
    // would need 80. Level 13 is one above the highest.
    const std::vector<std::uint8_t> pixels(64, 0);
    struct Case {
        std::uint32_t w, h;
        PngTuning tuning;
        const char* message;
    };
    for (const auto& c : {Case{0, 4, {}, "PNG image size is out of range."},
                          Case{4, 0, {}, "PNG image size is out of range."},
                          Case{4, 4, {13, PngFilter::None}, "PNG compression level is out of range."},
                          Case{5, 4, {}, "PNG pixel buffer is too short."}}) {
        auto png = encode_png(pixels, c.w, c.h, c.tuning);
        ASSERT_FALSE(png) << c.w << "x" << c.h;
        EXPECT_EQ(png.error(), c.message);
    }
}

TEST(Png, FreshCanvasIsTransparentBlack) {
    auto canvas = PngCanvas::create(640, 480);  // large enough to come from the page allocator
    ASSERT_TRUE(canvas);
    // Sets the red byte of the last pixel, which shows that the far end of the canvas can be
    // written and leaves that pixel's alpha at 0.
    canvas->row(479)[4 * 639] = 9;
    auto png = encode_png(std::move(canvas).value(), PngPreset::Selection);
    ASSERT_TRUE(png);
    auto decoded = testing::decode_png(*png);
    ASSERT_TRUE(decoded);
    std::vector<std::uint8_t> expected(640 * 480 * 4, 0);
    // Four from the end is that same red byte. It must survive although the pixel is fully
    // transparent, so colour under zero alpha may not be cleared.
    expected[expected.size() - 4] = 9;
    EXPECT_TRUE(decoded->rgba == expected);
}

std::string base64_of(std::string_view text) {
    std::string out;
    // Base64 is appended to the string given, so a fresh one is needed for the bare text.
    base64::append(out, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return out;
}

TEST(Base64, KnownVectors) {
    // One, two and three bytes left over give two, one and no padding signs. The last row splits
    // into the six-bit values 62, 63, 62, 63, the two signs that are not letters or digits.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64_of(in), out) << in;
}

TEST(Base64, MatchesOpenSslForEveryLengthAndByte) {
    std::mt19937 rng(3);
    // Lengths 0 to 299 meet each remainder modulo three a hundred times.
    for (std::size_t n = 0; n < 300; ++n) {
        std::vector<std::uint8_t> bytes(n);
        // Short inputs count upwards from n and wrap after 255; from 256 on the bytes are random.
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(n < 256 ? (i + n) : rng());
        // Text already in the string must stay, and must not shift the grouping of the new bytes.
        std::string ours = "prefix";
        base64::append(ours, bytes);
        // EVP_EncodeBlock also writes a closing zero, hence the extra byte. It returns the length
        // without that zero, 8 for n = 4, and the resize below drops the rest.
        std::string theirs(base64::encoded_size(n) + 1, '\0');
        const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(theirs.data()), bytes.data(),
                                        static_cast<int>(n));
        theirs.resize(static_cast<std::size_t>(len));
        EXPECT_EQ(ours, "prefix" + theirs) << n;
    }
}

}  // namespace
}  // namespace vorel
