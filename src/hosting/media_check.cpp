/*
 * Identifies PNG, GIF, WebM and MP4 data by leading bytes, MIME type or extension, and checks the
 * structure of the last three without decoding any picture. Each check returns a default
 * MediaCheck when the signature belongs to something else, Damaged when the structure breaks, and
 * otherwise the frame size judged against a pixel limit. The walkers move an offset through the
 * input and hand nested elements to callbacks. The byte readers do not test bounds, so the code
 * calling them has to test the length first.
 */
#include "hosting/media_check.hpp"

#include <array>

namespace vorel {
namespace {

struct TypeInfo {
    MediaType type;
    std::string_view mime;
    std::string_view extension;
    std::string_view noun;
    std::string_view article;
};

// One row per type serves every lookup in both directions. The first row doubles as the fallback
// in info, so its position matters.
constexpr std::array<TypeInfo, 4> type_table{{
    {MediaType::Png, "image/png", "png", "PNG image", "a"},
    {MediaType::Gif, "image/gif", "gif", "GIF image", "a"},
    {MediaType::WebM, "video/webm", "webm", "WebM video", "a"},
    {MediaType::Mp4, "video/mp4", "mp4", "MP4 video", "an"},
}};

// A type without a row gets the first one, PNG, so the reference is valid in any case.
const TypeInfo& info(MediaType type) {
    for (const TypeInfo& t : type_table)
        if (t.type == type) return t;
    return type_table[0];
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds ASCII letters alone and ignores the process locale, which suits MIME types and extensions.
bool same_text_any_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// char may be signed: without the cast 0x89 would widen to a negative number and spill ones into
// the upper bits when the readers below combine bytes.
std::uint8_t byte_at(std::string_view b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]);
}

// Reads four bytes without a bounds test; the caller has to know that at + 4 lies within b. The
// bytes 00 00 01 00 give 256.
std::uint32_t be32(std::string_view b, std::size_t at) {
    return (std::uint32_t{byte_at(b, at)} << 24) | (std::uint32_t{byte_at(b, at + 1)} << 16) |
           (std::uint32_t{byte_at(b, at + 2)} << 8) | byte_at(b, at + 3);
}

std::uint64_t be64(std::string_view b, std::size_t at) {
    return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4);
}

std::uint32_t le16(std::string_view b, std::size_t at) {
    return std::uint32_t{byte_at(b, at)} | (std::uint32_t{byte_at(b, at + 1)} << 8);
}

MediaCheck damaged() {
    return MediaCheck{MediaShape::Damaged, 0, 0};
}

// The size is known from here on: a check that finds the frame too large
// stops before reading anything else.
MediaCheck sized(std::uint32_t width, std::uint32_t height, std::uint64_t max_pixels) {
    // A zero side also stands for "no size found": the WebM and MP4 checks pass 0 x 0 when they
    // met no usable video track.
    if (width == 0 || height == 0) return damaged();
    // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and slip under the
    // limit. A frame with exactly max_pixels is still valid.
    const MediaShape shape =
        std::uint64_t{width} * height > max_pixels ? MediaShape::TooManyPixels : MediaShape::Valid;
    return MediaCheck{shape, width, height};
}

// --- GIF ----------------------------------------------------------------

// Skips a chain of sub-blocks (a length byte, that many bytes, ..., a zero).
// Returns the position after the terminator, or 0 when the chain breaks off.
std::size_t skip_sub_blocks(std::string_view b, std::size_t at) {
    while (at < b.size()) {
        // From position 5, the bytes 02 AA BB 00 are read as length 2, a jump to 8, then the
        // terminator, and 9 is returned. A success is at least 1, so 0 is free to mean failure.
        const std::size_t n = byte_at(b, at);
        ++at;
        if (n == 0) return at;
        // Compares with the bytes left rather than adding to the position, so a length past the
        // end is caught before at moves.
        if (b.size() - at < n) return 0;
        at += n;
    }
    return 0;
}

}  // namespace

std::string_view mime_type(MediaType type) {
    return info(type).mime;
}
std::string_view file_extension(MediaType type) {
    return info(type).extension;
}
std::string_view media_noun(MediaType type) {
    return info(type).noun;
}
std::string_view media_article(MediaType type) {
    return info(type).article;
}
bool is_video(MediaType type) {
    return type == MediaType::WebM || type == MediaType::Mp4;
}

// Parameters and surrounding blanks are cut off: "video/mp4; codecs=avc1" is matched as
// "video/mp4". Without a semicolon the whole text is used.
std::optional<MediaType> media_type_from_mime(std::string_view content_type) {
    std::string_view type = content_type.substr(0, content_type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    for (const TypeInfo& t : type_table)
        if (same_text_any_case(type, t.mime)) return t.type;
    return std::nullopt;
}

// The extension is expected without its dot, as in the table: "png", not ".png".
std::optional<MediaType> media_type_from_extension(std::string_view extension) {
    for (const TypeInfo& t : type_table)
        if (same_text_any_case(extension, t.extension)) return t.type;
    return std::nullopt;
}

// Looks at the signature alone. substr shortens itself on short input, so the comparisons fail
// instead of reading past the end.
std::optional<MediaType> sniff_media_type(std::string_view bytes) {
    if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return MediaType::Png;
    if (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a") return MediaType::Gif;
    // All EBML files begin like this, Matroska among them; check_webm goes on to read the document
    // type.
    if (bytes.substr(0, 4) == "\x1a\x45\xdf\xa3") return MediaType::WebM;
    // The size test comes first because substr throws when its start lies beyond the end.
    if (bytes.size() >= 8 && bytes.substr(4, 4) == "ftyp") return MediaType::Mp4;
    return std::nullopt;
}

MediaCheck check_gif(std::string_view b, std::uint64_t max_pixels) {
    if (b.substr(0, 6) != "GIF87a" && b.substr(0, 6) != "GIF89a") return {};
    // The signature takes 6 bytes and the screen descriptor 7, so the first block starts at 13.
    if (b.size() < 13) return damaged();
    MediaCheck result = sized(le16(b, 6), le16(b, 8), max_pixels);
    if (result.shape != MediaShape::Valid) return result;
    std::size_t at = 13;
    // Skips a colour table if the top bit says there is one, moving at past it. The low three bits
    // give the entry count: 7 means 2 << 7 = 256 entries of 3 bytes, 768 in all. False means the
    // table does not fit.
    const auto colour_table = [&](std::uint8_t packed) {
        if ((packed & 0x80) == 0) return true;
        const std::size_t bytes = 3 * (std::size_t{2} << (packed & 0x07));
        if (b.size() - at < bytes) return false;
        at += bytes;
        return true;
    };
    if (!colour_table(byte_at(b, 10))) return damaged();
    std::size_t images = 0;
    while (at < b.size()) {
        const std::uint8_t introducer = byte_at(b, at++);
        if (introducer == 0x3B) {
            // The trailer ends the file: nothing may ride along behind it.
            if (at != b.size() || images == 0) return damaged();
            return result;
        }
        // An extension is a label followed by sub-blocks. The length byte of a graphic control
        // block is only looked at here, since skip_sub_blocks has to read it again.
        if (introducer == 0x21) {
            if (at >= b.size()) return damaged();
            const std::uint8_t label = byte_at(b, at++);
            // A graphic control block is exactly four bytes.
            if (label == 0xF9 && (at >= b.size() || byte_at(b, at) != 4)) return damaged();
            at = skip_sub_blocks(b, at);
            if (at == 0) return damaged();
            continue;
        }
        if (introducer != 0x2C) return damaged();
        // An image descriptor has 9 bytes after its introducer: left, top, width and height with
        // two bytes each, then the packed flags. Width and height are therefore at offsets 4 and
        // 6, the flags at 8.
        if (b.size() - at < 9) return damaged();
        if (le16(b, at + 4) == 0 || le16(b, at + 6) == 0) return damaged();
        const std::uint8_t packed = byte_at(b, at + 8);
        at += 9;
        if (!colour_table(packed)) return damaged();
        if (at >= b.size()) return damaged();
        // The byte before the image data is the smallest LZW code size. The compressed data itself
        // is not decoded, just skipped by its block lengths.
        const std::uint8_t code_size = byte_at(b, at++);
        if (code_size < 2 || code_size > 8) return damaged();
        at = skip_sub_blocks(b, at);
        if (at == 0) return damaged();
        ++images;
    }
    // The data ran out before a trailer, so the file was cut off.
    return damaged();
}

// --- WebM (EBML) --------------------------------------------------------

namespace {

// The IDs are written with their length marker bits, the way read_element assembles them; an ID
// added here has to keep those bits.
constexpr std::uint32_t ebml_header_id = 0x1A45DFA3;
constexpr std::uint32_t doc_type_id = 0x4282;
constexpr std::uint32_t ebml_read_version_id = 0x42F7;
constexpr std::uint32_t segment_id = 0x18538067;
constexpr std::uint32_t cluster_id = 0x1F43B675;
constexpr std::uint32_t tracks_id = 0x1654AE6B;
constexpr std::uint32_t track_entry_id = 0xAE;
constexpr std::uint32_t track_type_id = 0x83;
constexpr std::uint32_t video_id = 0xE0;
constexpr std::uint32_t pixel_width_id = 0xB0;
constexpr std::uint32_t pixel_height_id = 0xBA;
constexpr std::uint32_t void_id = 0xEC;
constexpr std::uint32_t simple_block_id = 0xA3;
constexpr std::uint32_t block_group_id = 0xA0;

// What may stand inside a Cluster; an unknown-sized Cluster ends at the first
// element that is none of these.
constexpr std::uint32_t cluster_children[] = {0xE7,           0x5854, 0xA7,    0xAB, simple_block_id,
                                              block_group_id, 0xAF,   void_id, 0xBF};

// Positions count from the start of the whole input, not from the parent. end() has meaning only
// when unknown_size is false, so that flag has to be tested first.
struct Element {
    std::uint32_t id = 0;
    std::size_t data = 0;  // where the content starts
    std::uint64_t size = 0;
    bool unknown_size = false;
    [[nodiscard]] std::size_t end() const { return data + static_cast<std::size_t>(size); }
};

// The length of a variable-size integer from its first byte (1 to 8), or 0.
std::size_t vint_length(std::uint8_t first) {
    // The position of the highest set bit is the length: 0x1A (0001 1010) gives 4, 0x42 gives 2,
    // 0x81 gives 1, and 0x00 has no marker and gives 0.
    for (std::size_t n = 1; n <= 8; ++n)
        if (first & (0x80 >> (n - 1))) return n;
    return 0;
}

// One element's header at `at`, its content inside [at, end) unless its size
// is unknown. nullopt for a header that is malformed or does not fit.
std::optional<Element> read_element(std::string_view b, std::size_t at, std::size_t end) {
    if (at >= end) return std::nullopt;
    const std::size_t id_length = vint_length(byte_at(b, at));
    if (id_length == 0 || id_length > 4 || end - at < id_length) return std::nullopt;
    Element e;
    // The ID keeps its marker bits, unlike the size below, so that it can be compared with the
    // constants directly.
    for (std::size_t i = 0; i < id_length; ++i) e.id = (e.id << 8) | byte_at(b, at + i);
    at += id_length;
    if (at >= end) return std::nullopt;
    const std::size_t size_length = vint_length(byte_at(b, at));
    if (size_length == 0 || end - at < size_length) return std::nullopt;
    // Drops the marker bit from the first byte: 0x84 has length 1 and means 4, while 0x42 0x86 has
    // length 2 and means 2 * 256 + 134 = 646.
    std::uint64_t size = byte_at(b, at) & (0xFF >> size_length);
    // A size with all value bits set, such as the single byte 0xFF, is EBML's mark for an unknown
    // size. Each further byte has to be 0xFF as well.
    bool all_ones = size == (0xFFu >> size_length);
    for (std::size_t i = 1; i < size_length; ++i) {
        size = (size << 8) | byte_at(b, at + i);
        all_ones = all_ones && byte_at(b, at + i) == 0xFF;
    }
    e.data = at + size_length;
    e.unknown_size = all_ones;
    e.size = size;
    // With this test passed, a known end lies within the parent, so callers can jump to it without
    // another check.
    if (!e.unknown_size && size > end - e.data) return std::nullopt;
    return e;
}

// An element with no content reads as 0; more than 8 bytes would not fit the result and are
// refused.
std::optional<std::uint64_t> read_uint(std::string_view b, const Element& e) {
    if (e.unknown_size || e.size > 8) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < e.size; ++i) v = (v << 8) | byte_at(b, e.data + i);
    return v;
}

// Calls visit(child) for each child of [begin, end); false when one does not
// fit, has an unknown size, or visit says no.
template <class Visit>
bool each_child(std::string_view b, std::size_t begin, std::size_t end, Visit&& visit) {
    // A header takes at least two bytes, one for the ID and one for the size, so the position
    // grows each round and the loop ends.
    std::size_t at = begin;
    while (at < end) {
        const auto e = read_element(b, at, end);
        if (!e || e->unknown_size || !visit(*e)) return false;
        at = e->end();
    }
    return true;
}

struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The pixel size of the first video track.
bool read_tracks(std::string_view b, const Element& tracks, FrameSize& frame) {
    return each_child(b, tracks.data, tracks.end(), [&](const Element& entry) {
        if (entry.id != track_entry_id) return true;
        std::optional<std::uint64_t> type;
        // Type and size are collected per track first, since the type may be stored after the
        // picture size.
        FrameSize size;
        const bool whole = each_child(b, entry.data, entry.end(), [&](const Element& field) {
            if (field.id == track_type_id) {
                type = read_uint(b, field);
                return type.has_value();
            }
            if (field.id != video_id) return true;
            return each_child(b, field.data, field.end(), [&](const Element& v) {
                if (v.id != pixel_width_id && v.id != pixel_height_id) return true;
                const auto n = read_uint(b, v);
                // Checked before the cast, which would otherwise cut a huge value down to a
                // harmless-looking one.
                if (!n || *n > UINT32_MAX) return false;
                (v.id == pixel_width_id ? size.width : size.height) = static_cast<std::uint32_t>(*n);
                return true;
            });
        });
        if (!whole) return false;
        // Matroska's track type 1 is video. A width of 0 means that no size is known yet, so the
        // first video track with a width is kept and later ones do not replace it.
        if (type == 1 && frame.width == 0) frame = size;
        return true;
    });
}

bool is_cluster_child(std::uint32_t id) {
    for (const std::uint32_t child : cluster_children)
        if (child == id) return true;
    return false;
}

// Walks a Cluster's children from `begin`. A Cluster of known size must be
// filled exactly by them; one of unknown size ends before the first element
// that cannot be its child, or at `end`. Returns where the Cluster ends, or
// nullopt when a child is malformed.
std::optional<std::size_t> walk_cluster(std::string_view b, std::size_t begin, std::size_t end, bool known,
                                        std::size_t& blocks) {
    std::size_t at = begin;
    while (at < end) {
        const auto e = read_element(b, at, end);
        if (!e) return std::nullopt;
        // Must come before the unknown-size test: the element that ends this Cluster is often the
        // next Cluster, which may have an unknown size itself and would otherwise count as
        // malformed.
        if (!known && !is_cluster_child(e->id)) return at;
        if (e->unknown_size) return std::nullopt;
        // Counted across all Clusters by the caller, which refuses a file without a single block.
        if (e->id == simple_block_id || e->id == block_group_id) ++blocks;
        at = e->end();
    }
    return at;
}

}  // namespace

MediaCheck check_webm(std::string_view b, std::uint64_t max_pixels) {
    if (b.size() < 4 || be32(b, 0) != ebml_header_id) return {};
    const auto header = read_element(b, 0, b.size());
    if (!header || header->unknown_size) return damaged();
    std::string_view doc_type;
    bool readable = true;
    // The header fields may come in any order, so they are gathered first and judged afterwards.
    // Without a read version field the file counts as readable; if there is one, it has to be 1.
    const bool header_whole = each_child(b, header->data, header->end(), [&](const Element& e) {
        if (e.id == doc_type_id) doc_type = b.substr(e.data, e.size);
        if (e.id == ebml_read_version_id) readable = read_uint(b, e) == 1u;
        return true;
    });
    if (!header_whole || !readable) return damaged();
    // Strings may be padded with zero bytes.
    while (!doc_type.empty() && doc_type.back() == '\0') doc_type.remove_suffix(1);
    // Matroska that is not WebM is another kind of file, not a broken one.
    if (doc_type != "webm") return {};

    std::size_t at = header->end();
    std::optional<Element> segment;
    // Void elements may stand between header and Segment. If the input ends after one, segment
    // still holds that Void and the ID test below refuses the file.
    while (at < b.size()) {
        segment = read_element(b, at, b.size());
        if (!segment || segment->id != void_id) break;
        if (segment->unknown_size) return damaged();
        at = segment->end();
    }
    if (!segment || segment->id != segment_id) return damaged();
    // A Segment whose size was never written (a live recording) runs to the
    // end; one of known size must be the end.
    const std::size_t end = segment->unknown_size ? b.size() : segment->end();
    if (end != b.size()) return damaged();

    FrameSize frame;
    std::size_t clusters = 0;
    std::size_t blocks = 0;
    at = segment->data;
    while (at < end) {
        const auto e = read_element(b, at, end);
        if (!e) return damaged();
        if (e->id == cluster_id) {
            // An unknown-sized Cluster may run up to the end of the Segment. walk_cluster returns
            // where it really stops, and the loop goes on from there.
            const auto cluster_end =
                walk_cluster(b, e->data, e->unknown_size ? end : e->end(), !e->unknown_size, blocks);
            if (!cluster_end || (!e->unknown_size && *cluster_end != e->end())) return damaged();
            ++clusters;
            at = *cluster_end;
            continue;
        }
        if (e->unknown_size) return damaged();
        // Once a width is known, further Tracks elements are skipped without being read.
        if (e->id == tracks_id && frame.width == 0 && !read_tracks(b, *e, frame)) return damaged();
        at = e->end();
    }
    if (clusters == 0 || blocks == 0) return damaged();
    // Without a video track the size is still 0 x 0, which sized reports as damaged.
    return sized(frame.width, frame.height, max_pixels);
}

// --- MP4 (ISO base media) -----------------------------------------------

namespace {

// type is a view into the input, and data and end are positions in the whole input, so a Box is
// valid as long as the input is.
struct Box {
    std::string_view type;
    std::size_t data = 0;  // after the header
    std::size_t end = 0;
};

// A box's header at `at` inside [at, end). A size of 0 (to the end) only at
// the top level; nullopt for anything that does not fit.
std::optional<Box> read_box(std::string_view b, std::size_t at, std::size_t end, bool top_level) {
    // The subtraction relies on at not being beyond end; both callers' loops see to that.
    if (end - at < 8) return std::nullopt;
    const std::uint64_t size32 = be32(b, at);
    Box box;
    box.type = b.substr(at + 4, 4);
    for (const char c : box.type)
        if (c < 0x20 || c > 0x7E) return std::nullopt;
    std::uint64_t size = size32;
    box.data = at + 8;
    // A size of 1 says that the real one follows as 64 bits. It includes the 16 header bytes, so a
    // smaller value would put the end before the content.
    if (size32 == 1) {
        if (end - at < 16) return std::nullopt;
        size = be64(b, at + 8);
        box.data = at + 16;
        if (size < 16) return std::nullopt;
    } else if (size32 == 0) {
        if (!top_level) return std::nullopt;
        size = end - at;
    } else if (size32 < 8) {
        return std::nullopt;
    }
    if (size > end - at) return std::nullopt;
    box.end = at + static_cast<std::size_t>(size);
    return box;
}

template <class Visit>
bool each_box(std::string_view b, std::size_t begin, std::size_t end, Visit&& visit) {
    // A box covers at least its 8 header bytes, so each round moves forward. Passing false for the
    // top level refuses nested boxes of size 0.
    std::size_t at = begin;
    while (at < end) {
        const auto box = read_box(b, at, end, false);
        if (!box || !visit(*box)) return false;
        at = box->end;
    }
    return true;
}

// A track's picture size from `tkhd` (16.16 fixed point), and whether its
// handler is video.
bool read_track(std::string_view b, const Box& trak, FrameSize& size, bool& video) {
    return each_box(b, trak.data, trak.end, [&](const Box& box) {
        if (box.type == "tkhd") {
            const std::size_t length = box.end - box.data;
            if (length < 4) return false;
            // Version 1 stores times and duration in 64 bits, which moves the width from offset 76
            // to 88. The length test below makes sure that both 4-byte values are there.
            const std::size_t at = b[box.data] == 1 ? 88 : 76;
            if (length < at + 8) return false;
            // The upper 16 bits hold whole pixels: 0x07800000 gives 1920. A fraction is dropped.
            size.width = be32(b, box.data + at) >> 16;
            size.height = be32(b, box.data + at + 4) >> 16;
            return true;
        }
        if (box.type != "mdia") return true;
        return each_box(b, box.data, box.end, [&](const Box& inner) {
            if (inner.type != "hdlr") return true;
            // The handler type is at offset 8, after version, flags and a reserved field, so 12
            // bytes are needed to read it.
            if (inner.end - inner.data < 12) return false;
            video = video || b.substr(inner.data + 8, 4) == "vide";
            return true;
        });
    });
}

}  // namespace

MediaCheck check_mp4(std::string_view b, std::uint64_t max_pixels) {
    if (b.size() < 8 || b.substr(4, 4) != "ftyp") return {};
    std::size_t at = 0;
    std::size_t movies = 0;
    std::size_t media_data = 0;
    FrameSize frame;
    while (at < b.size()) {
        // Walks every top-level box, so stray bytes that do not form a box make the file damaged.
        // A last box of size 0 reaches to the end and finishes the loop.
        const auto box = read_box(b, at, b.size(), true);
        if (!box) return damaged();
        // Major brand and minor version at least.
        if (at == 0 && box->end - box->data < 8) return damaged();
        if (box->type == "mdat") ++media_data;
        if (box->type == "moov") {
            ++movies;
            const bool whole = each_box(b, box->data, box->end, [&](const Box& child) {
                if (child.type != "trak") return true;
                FrameSize size;
                bool video = false;
                if (!read_track(b, child, size, video)) return false;
                // Decided after the whole track is read, because the size and the handler are in
                // different boxes. The first video track with a width sets the frame.
                if (video && frame.width == 0) frame = size;
                return true;
            });
            if (!whole) return damaged();
        }
        at = box->end;
    }
    // Counted rather than tested along the way, since moov may stand before or after the media
    // data.
    if (movies != 1 || media_data == 0) return damaged();
    return sized(frame.width, frame.height, max_pixels);
}

}  // namespace vorel
