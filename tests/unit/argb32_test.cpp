/*
 * Tests the conversion from RGBA bytes to premultiplied ARGB words, first on single rows that
 * exercise the arithmetic, then on padded rows that exercise the strides. Both fill the target
 * with 0xEE beforehand, so a pixel left unwritten or padding overwritten shows up in the
 * comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/argb32.hpp"

namespace vorel {
namespace {

// The offset is in bytes, not pixels. The word is read in the machine's own byte order, so
// 0xFF112233 means alpha FF, red 11, green 22, blue 33 on any machine.
std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data() + offset, 4);
    return word;
}

TEST(Argb32, SwapsChannelsAndMultipliesByAlpha) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> rgba;  // one row
        std::vector<std::uint32_t> words;
    };
    const std::vector<Case> cases = {
        {"opaque row", {0x11, 0x22, 0x33, 0xFF, 0xFF, 0x00, 0x80, 0xFF}, {0xFF112233u, 0xFFFF0080u}},
        {"transparent gap beside an opaque pixel",
         {0xAA, 0xBB, 0xCC, 0x00, 0x01, 0x02, 0x03, 0xFF},
         {0x00000000u, 0xFF010203u}},
        // 255 * 128 / 255 = 128, 128 * 128 / 255 = 64.25, 200 * 64 / 255 = 50.2
        {"partial alpha rounds to nearest", {0xFF, 0x80, 0x00, 0x80, 0xC8, 0xC8, 0xC8, 0x40},
         {0x80804000u, 0x40323232u}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out(c.words.size() * 4, 0xEE);
        rgba_to_argb32_premultiplied(c.rgba.data(), c.rgba.size(), out.data(), out.size(),
                                     static_cast<std::uint32_t>(c.words.size()), 1);
        for (std::size_t i = 0; i < c.words.size(); ++i) {
            EXPECT_EQ(word_at(out, 4 * i), c.words[i]) << c.what << ", pixel " << i;
        }
    }
}

TEST(Argb32, HonoursBothStridesAndLeavesPaddingAlone) {
    // 2 x 2 pixels; source rows padded by 3 bytes, target rows by 8.
    const std::vector<std::uint8_t> source = {1, 2, 3, 255, 4, 5, 6, 255, 9, 9, 9,
                                              7, 8, 9, 255, 10, 11, 12, 255, 9, 9, 9};
    std::vector<std::uint8_t> target(2 * 16, 0xEE);
    // A source row is 2 * 4 + 3 = 11 bytes and a target row 2 * 4 + 8 = 16, so the second target
    // row starts at byte 16.
    rgba_to_argb32_premultiplied(source.data(), 11, target.data(), 16, 2, 2);
    EXPECT_EQ(word_at(target, 0), 0xFF010203u);
    EXPECT_EQ(word_at(target, 4), 0xFF040506u);
    EXPECT_EQ(word_at(target, 16), 0xFF070809u);
    EXPECT_EQ(word_at(target, 20), 0xFF0A0B0Cu);
    // Bytes 8 to 15 and 24 to 31 follow the two pixels of each row.
    for (std::size_t i : {8, 12, 24, 28}) EXPECT_EQ(word_at(target, i), 0xEEEEEEEEu) << "padding at " << i;
}

}  // namespace
}  // namespace vorel
