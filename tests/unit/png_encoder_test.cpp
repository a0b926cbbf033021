#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <random>

#include "support/base64.hpp"
#include "support/png.hpp"
#include "support/png_decode.hpp"

namespace vorel {
namespace {

// Content that exercises every filter: smooth ramps, noise, flat runs and
// transparent holes, at a width that is not a multiple of anything handy.
std::vector<std::uint8_t> sample_pixels(std::uint32_t w, std::uint32_t h) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
            if ((x / 5 + y / 3) % 7 == 0) continue;  // transparent black
            const bool noisy = (y / 4) % 2 == 1;
            p[0] = static_cast<std::uint8_t>(noisy ? rng() : x * 7);
            p[1] = static_cast<std::uint8_t>(noisy ? rng() : y * 11);
            p[2] = static_cast<std::uint8_t>((x * y) ^ (noisy ? rng() : 0));
            p[3] = static_cast<std::uint8_t>(x % 3 == 0 ? 255 : 128 + (rng() % 128));
        }
    }
    return px;
}

struct TuningCase {
    const char* name;
    PngTuning tuning;
};
void PrintTo(const TuningCase& c, std::ostream* os) {
    *os << c.name;
}

class PngRoundTrip : public ::testing::TestWithParam<TuningCase> {};

TEST_P(PngRoundTrip, LibpngReadsBackTheExactPixels) {
    for (auto [w, h] : {std::pair{37u, 23u}, std::pair{1u, 1u}, std::pair{1u, 9u}, std::pair{300u, 2u}}) {
        const auto pixels = sample_pixels(w, h);
        auto png = encode_png(pixels, w, h, GetParam().tuning);
        ASSERT_TRUE(png) << png.error();
        auto decoded = testing::decode_png(*png);
        ASSERT_TRUE(decoded) << w << "x" << h;
        EXPECT_EQ(decoded->width, w);
        EXPECT_EQ(decoded->height, h);
        EXPECT_EQ(decoded->bit_depth, 8);
        EXPECT_EQ(decoded->color_type, PNG_COLOR_TYPE_RGBA);
        EXPECT_EQ(decoded->interlace, PNG_INTERLACE_NONE);
        EXPECT_TRUE(decoded->rgba == pixels) << w << "x" << h;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Png, PngRoundTrip,
    ::testing::Values(TuningCase{"background", png_tuning(PngPreset::Background)},
                      TuningCase{"selection", png_tuning(PngPreset::Selection)},
                      TuningCase{"stored", {0, PngFilter::None}}, TuningCase{"sub", {1, PngFilter::Sub}},
                      TuningCase{"up", {3, PngFilter::Up}}, TuningCase{"average", {6, PngFilter::Average}},
                      TuningCase{"paeth", {6, PngFilter::Paeth}},
                      TuningCase{"adaptive_max", {12, PngFilter::Adaptive}},
                      TuningCase{"run_length_unfiltered", {0, PngFilter::None, PngDeflate::RunLength}},
                      TuningCase{"run_length_paeth", {0, PngFilter::Paeth, PngDeflate::RunLength}}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs of every awkward length (around the longest match of 258, and splits
// that would leave a stub of one or two), a picture that is one long run,
// and one with no runs at all.
TEST(Png, RunLengthCoderRoundTripsRunsOfEveryLength) {
    std::vector<std::uint8_t> runs;
    std::uint8_t value = 1;
    for (std::size_t len :
         {1, 2, 3, 4, 5, 9, 255, 257, 258, 259, 260, 261, 262, 263, 515, 516, 517, 518, 519, 1000}) {
        runs.insert(runs.end(), len + 1, value);  // +1: the first byte of a run goes out as a literal
        value = static_cast<std::uint8_t>(value * 7 + 3);
    }
    runs.resize((runs.size() + 3) / 4 * 4, value);
    std::mt19937 rng(11);
    std::vector<std::uint8_t> noise(64 * 64 * 4);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> pixels;
        std::uint32_t w, h;
    };
    for (const auto& c : {Case{"runs", runs, static_cast<std::uint32_t>(runs.size() / 4), 1},
                          Case{"transparent", std::vector<std::uint8_t>(300 * 200 * 4, 0), 300, 200},
                          Case{"noise", noise, 64, 64}}) {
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
    canvas->row(479)[4 * 639] = 9;
    auto png = encode_png(std::move(canvas).value(), PngPreset::Selection);
    ASSERT_TRUE(png);
    auto decoded = testing::decode_png(*png);
    ASSERT_TRUE(decoded);
    std::vector<std::uint8_t> expected(640 * 480 * 4, 0);
    expected[expected.size() - 4] = 9;
    EXPECT_TRUE(decoded->rgba == expected);
}

std::string base64_of(std::string_view text) {
    std::string out;
    base64::append(out, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return out;
}

TEST(Base64, KnownVectors) {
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
    for (std::size_t n = 0; n < 300; ++n) {
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(n < 256 ? (i + n) : rng());
        std::string ours = "prefix";
        base64::append(ours, bytes);
        std::string theirs(base64::encoded_size(n) + 1, '\0');
        const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(theirs.data()), bytes.data(),
                                        static_cast<int>(n));
        theirs.resize(static_cast<std::size_t>(len));
        EXPECT_EQ(ours, "prefix" + theirs) << n;
    }
}

}  // namespace
}  // namespace vorel
