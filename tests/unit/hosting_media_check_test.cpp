/*
 * Runs the GIF, WebM and MP4 checks over real clips and over bytes damaged on purpose, and pins
 * the verdict, the frame size and the sniffed type. checker() turns a media type into its check
 * function, so the same parameterised tests serve the three formats. MediaClip feeds whole
 * fixtures, then foreign, overlong and cut ones. MediaFault calls small builders that patch a
 * fixture and expects one shape from each. Many patches look for exact bytes or offsets, so a
 * regenerated fixture may need new patterns here.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "hosting/media_check.hpp"

namespace vorel {
namespace {

// Real encoder output (tests/fixtures/media/make.sh): 64x48, five frames.
std::string fixture(const std::string& name) {
    // A file that cannot be opened gives an empty string rather than an error, so a wrong name
    // shows up only in what a test expects of the bytes.
    std::ifstream in(std::string(VOREL_SOURCE_DIR) + "/tests/fixtures/media/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// 2^28 is far above the 64 * 48 = 3072 pixels of a fixture frame, so the limit plays no part where
// this is passed.
constexpr std::uint64_t no_limit = std::uint64_t{1} << 28;

using Check = std::function<MediaCheck(std::string_view, std::uint64_t)>;

Check checker(MediaType type) {
    switch (type) {
        case MediaType::Gif:
            return check_gif;
        case MediaType::WebM:
            return check_webm;
        // Mp4 has no case of its own and lands here with any other enumerator. The tables below
        // hold only Gif, WebM and Mp4, so a new type needs a case before it gets a row.
        default:
            return check_mp4;
    }
}

struct Clip {
    const char* file;
    MediaType type;
    // A Segment of unknown size may end after any whole element, and a
    // fragmented MP4 after any whole fragment: a cut there cannot be told
    // from the end.
    bool every_cut_detectable;
};

const Clip clips[] = {
    {"clip.gif", MediaType::Gif, true},
    {"clip.webm", MediaType::WebM, true},
    {"clip-streamed.webm", MediaType::WebM, false},
    {"clip.mp4", MediaType::Mp4, true},
    {"clip-faststart.mp4", MediaType::Mp4, true},
    {"clip-fragmented.mp4", MediaType::Mp4, false},
};

class MediaClip : public ::testing::TestWithParam<Clip> {};

TEST_P(MediaClip, IsValidWithItsFrameSizeAndSniffedAsItsType) {
    const std::string bytes = fixture(GetParam().file);
    // Stops here if the fixture was not read, before an empty body gives a puzzling shape.
    ASSERT_GT(bytes.size(), 1000u);
    const MediaCheck c = checker(GetParam().type)(bytes, no_limit);
    EXPECT_EQ(c.shape, MediaShape::Valid);
    EXPECT_EQ(c.width, 64u);
    EXPECT_EQ(c.height, 48u);
    EXPECT_EQ(sniff_media_type(bytes), GetParam().type);
}

TEST_P(MediaClip, EveryOtherCheckSaysItIsNotTheirType) {
    const std::string bytes = fixture(GetParam().file);
    for (const MediaType other : {MediaType::Gif, MediaType::WebM, MediaType::Mp4}) {
        if (other == GetParam().type) continue;
        EXPECT_EQ(checker(other)(bytes, no_limit).shape, MediaShape::NotThisType) << mime_type(other);
    }
}

TEST_P(MediaClip, OneFramePixelTooManyIsRefusedWithTheSize) {
    // 64 * 48 - 1 = 3071, one below what a frame needs. The width is still filled in, so a refusal
    // can name the size.
    const MediaCheck c = checker(GetParam().type)(fixture(GetParam().file), 64 * 48 - 1);
    EXPECT_EQ(c.shape, MediaShape::TooManyPixels);
    EXPECT_EQ(c.width, 64u);
}

TEST_P(MediaClip, AnythingAfterTheEndIsDamaged) {
    // This holds for the streamed and fragmented clips too: whatever follows their last element
    // must still be a proper element or box.
    EXPECT_EQ(checker(GetParam().type)(fixture(GetParam().file) + "<script>", no_limit).shape,
              MediaShape::Damaged);
}

// Cut at every length: never valid, and damaged once the signature is whole.
TEST_P(MediaClip, EveryTruncationIsRefused) {
    const std::string bytes = fixture(GetParam().file);
    const Check check = checker(GetParam().type);
    std::size_t valid_cuts = 0;
    // n stops one short of the full size, since the whole file is the valid case.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        const MediaShape shape = check(std::string_view(bytes).substr(0, n), no_limit).shape;
        if (shape == MediaShape::Valid) ++valid_cuts;
        // Eight bytes hold the whole signature of these formats; shorter cuts may get another
        // verdict. The assertion ends the test at the first wrong cut, so one mistake does not
        // print thousands of lines.
        if (n >= 8 && GetParam().every_cut_detectable)
            ASSERT_EQ(shape, MediaShape::Damaged) << "cut at " << n;
    }
    // Also covers the cuts below eight bytes, which the loop counts but does not compare.
    if (GetParam().every_cut_detectable) EXPECT_EQ(valid_cuts, 0u);
    // A cut inside the last block is always seen.
    EXPECT_EQ(check(std::string_view(bytes).substr(0, bytes.size() - 3), no_limit).shape,
              MediaShape::Damaged);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MediaClip, ::testing::ValuesIn(clips), [](const auto& info) {
    // GoogleTest takes only letters, digits and underscores in these names, so clip-faststart.mp4
    // becomes clip_faststart_mp4.
    std::string name = info.param.file;
    for (char& c : name)
        if (c == '.' || c == '-') c = '_';
    return name;
});

// Changes the first match only. A missing pattern fails the running test but still returns the
// bytes unchanged. The callers pass replacements of equal length, so the sizes stored elsewhere in
// the file stay true and just the patched field is wrong.
std::string replaced(std::string bytes, std::string_view from, std::string_view to) {
    const auto at = bytes.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) bytes.replace(at, from.size(), to);
    return bytes;
}

struct Fault {
    const char* name;
    MediaType type;
    // Called inside the test rather than when the table is built, so a failed search in replaced()
    // is reported against the case that made it.
    std::function<std::string()> body;
    MediaShape shape;
};

const Fault faults[] = {
    // Matroska is not WebM, whatever the header says it is labelled.
    {"MatroskaIsNotWebm", MediaType::WebM, [] { return fixture("clip.mkv"); }, MediaShape::NotThisType},
    {"WebmWithoutACluster", MediaType::WebM,
     [] {
         // The Segment here has no stated size, so cutting before the first Cluster ID leaves no
         // length that is too long. The verdict has to come from the missing Cluster itself.
         const std::string b = fixture("clip-streamed.webm");
         return b.substr(0, b.find("\x1f\x43\xb6\x75"));
     },
     MediaShape::Damaged},
    {"WebmClusterOfUnknownSizeIsFine", MediaType::WebM,
     [] {
         // After the Cluster ID come two size bytes: 0x4815 without its length marker is 0x0815 =
         // 2069, and 0x7fff, with every value bit set, means unknown size. The next case uses
         // 0x4816, which is 2070, one byte too many.
         return replaced(fixture("clip-streamed.webm"), "\x1f\x43\xb6\x75\x48\x15",
                         "\x1f\x43\xb6\x75\x7f\xff");
     },
     MediaShape::Valid},
    {"WebmClusterOneByteLongerThanItsSegment", MediaType::WebM,
     [] { return replaced(fixture("clip.webm"), "\x1f\x43\xb6\x75\x48\x15", "\x1f\x43\xb6\x75\x48\x16"); },
     MediaShape::Damaged},
    {"WebmWithoutAVideoTrack", MediaType::WebM,
     // TrackType 1 (video) becomes 2 (audio).
     [] { return replaced(fixture("clip.webm"), "\x83\x81\x01", "\x83\x81\x02"); }, MediaShape::Damaged},
    {"Mp4WithoutMoov", MediaType::Mp4, [] { return replaced(fixture("clip.mp4"), "moov", "free"); },
     MediaShape::Damaged},
    {"Mp4WithoutMediaData", MediaType::Mp4, [] { return replaced(fixture("clip.mp4"), "mdat", "free"); },
     MediaShape::Damaged},
    {"Mp4WithTwoMoov", MediaType::Mp4,
     [] {
         // Writes the 821 bytes from offset 32 twice. 821 is 0x335, the same moov size that the
         // clip.mp4 case further down searches for.
         const std::string b = fixture("clip-faststart.mp4");
         return b.substr(0, 32) + b.substr(32, 821) + b.substr(32);
     },
     MediaShape::Damaged},
    {"Mp4WhoseOnlyTrackIsSound", MediaType::Mp4,
     [] {
         // The handler's type, after its version, flags and a zero field.
         const std::string handler("hdlr\0\0\0\0\0\0\0\0", 12);
         // The twelve leading bytes tie the match to the handler field, not to some other "vide"
         // in the file. The explicit length is needed because the zeros would otherwise end the
         // string after "hdlr".
         return replaced(fixture("clip.mp4"), handler + "vide", handler + "soun");
     },
     MediaShape::Damaged},
    {"Mp4BoxOneByteLongerThanTheBody", MediaType::Mp4,
     [] {
         // The declared size goes from 0x335 = 821 to 822 and no byte is added.
         return replaced(fixture("clip.mp4"), std::string("\0\0\x03\x35moov", 8),
                         std::string("\0\0\x03\x36moov", 8));
     },
     MediaShape::Damaged},
    {"Mp4TrackBoxLargerThanMoov", MediaType::Mp4,
     [] {
         std::string b = fixture("clip.mp4");
         // A box starts with a four-byte big-endian size, then its type, so four back from the
         // name is the top size byte. 0x10 there claims at least 0x10000000 bytes.
         const auto trak = b.find("trak") - 4;
         b[trak] = '\x10';
         return b;
     },
     MediaShape::Damaged},
    {"Mp4LabelledQuickTimeStart", MediaType::Mp4,
     [] { return replaced(fixture("clip.mp4"), "ftyp", "wide"); }, MediaShape::NotThisType},
    {"GifOfZeroWidth", MediaType::Gif,
     [] {
         // The width is little-endian in the two bytes after the signature: 0x40 0x00 is 64, and
         // both become zero.
         return replaced(fixture("clip.gif"), std::string("GIF89a\x40\0", 8), std::string("GIF89a\0\0", 8));
     },
     MediaShape::Damaged},
    {"GifWithoutAnImage", MediaType::Gif,
     [] {
         // Byte 10 has the table flag in its top bit and the size n in its low three, for 2^(n+1)
         // entries of three bytes: n = 7 gives 3 * 256 = 768. The table starts at 13, after 6
         // bytes of header and 7 of screen.
         const std::string b = fixture("clip.gif");
         // Header, screen, the 256-entry global table at most, then the trailer.
         const std::size_t table = (b[10] & 0x80) ? 3 * (2u << (b[10] & 7)) : 0;
         return b.substr(0, 13 + table) + ";";
     },
     MediaShape::Damaged},
    {"GifWithABadBlockIntroducer", MediaType::Gif,
     [] {
         std::string b = fixture("clip.gif");
         const std::size_t table = (b[10] & 0x80) ? 3 * (2u << (b[10] & 7)) : 0;
         // The first byte after the table must introduce an extension, an image or the trailer,
         // and 'X' is none of them.
         b[13 + table] = 'X';
         return b;
     },
     MediaShape::Damaged},
    {"GifWithASubBlockRunningPastTheEnd", MediaType::Gif,
     [] {
         // Without the last terminator, the trailer reads as a block length.
         std::string b = fixture("clip.gif");
         // The byte before the trailer is the zero that ends the image data. With it gone, ';' is
         // read as a length of 59 with nothing behind it.
         return b.erase(b.size() - 2, 1);
     },
     MediaShape::Damaged},
    {"Png", MediaType::Gif, [] { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\0'); },
     MediaShape::NotThisType},
    {"Empty", MediaType::WebM, [] { return std::string(); }, MediaShape::NotThisType},
};

class MediaFault : public ::testing::TestWithParam<Fault> {};

TEST_P(MediaFault, Shape) {
    const std::string body = GetParam().body();
    EXPECT_EQ(checker(GetParam().type)(body, no_limit).shape, GetParam().shape);
}

INSTANTIATE_TEST_SUITE_P(Faults, MediaFault, ::testing::ValuesIn(faults),
                         [](const auto& info) { return std::string(info.param.name); });

// Case, outer blanks and anything from the semicolon on are ignored, but the rest must match in
// full: "video/webmx" is not WebM.
TEST(MediaTypes, ContentTypesAndExtensionsInAnyCase) {
    EXPECT_EQ(media_type_from_mime("video/webm"), MediaType::WebM);
    EXPECT_EQ(media_type_from_mime("Video/MP4; codecs=\"avc1\""), MediaType::Mp4);
    EXPECT_EQ(media_type_from_mime(" image/gif "), MediaType::Gif);
    EXPECT_EQ(media_type_from_mime("image/png;"), MediaType::Png);
    EXPECT_EQ(media_type_from_mime("image/jpeg"), std::nullopt);
    EXPECT_EQ(media_type_from_mime("video/webmx"), std::nullopt);
    EXPECT_EQ(media_type_from_extension("WEBM"), MediaType::WebM);
    EXPECT_EQ(media_type_from_extension("mkv"), std::nullopt);
    // Each listed type must survive the way out and back, which catches a type added to the list
    // but not to a lookup.
    for (const MediaType t : all_media_types) {
        EXPECT_EQ(media_type_from_mime(mime_type(t)), t);
        EXPECT_EQ(media_type_from_extension(file_extension(t)), t);
    }
}

}  // namespace
}  // namespace vorel
