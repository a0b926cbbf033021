#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorel {

// What the image host stores besides still pictures: the kinds a recording
// is saved as. The host and the program read them with the same code, so a
// file the program sends is judged exactly as the host will judge it.
enum class MediaType { Png, Gif, WebM, Mp4 };

inline constexpr MediaType all_media_types[] = {MediaType::Png, MediaType::Gif, MediaType::WebM,
                                                MediaType::Mp4};

std::string_view mime_type(MediaType type);       // "video/webm"
std::string_view file_extension(MediaType type);  // "webm", without the dot
std::string_view media_noun(MediaType type);      // "WebM video", for messages
std::string_view media_article(MediaType type);   // "a", or "an" before "MP4 video"
bool is_video(MediaType type);

// A Content-Type header's media type (parameters ignored, any case).
std::optional<MediaType> media_type_from_mime(std::string_view content_type);
std::optional<MediaType> media_type_from_extension(std::string_view extension);

// The type the leading bytes claim; says nothing yet about the rest.
std::optional<MediaType> sniff_media_type(std::string_view bytes);

enum class MediaShape { Valid, NotThisType, Damaged, TooManyPixels };

struct MediaCheck {
    MediaShape shape = MediaShape::NotThisType;
    // The frame size the file itself gives (the logical screen of a GIF, the
    // video track's picture for WebM and MP4); set from TooManyPixels on.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Each walks the whole structure of one body without copying or allocating,
// so its cost is bounded by the body's length whatever the body says:
// - GIF: GIF87a/GIF89a, a logical screen of non-zero size, colour tables,
//   images and extensions made of whole sub-blocks, at least one image, and
//   the trailer as the last byte.
// - WebM: an EBML header whose DocType is "webm", then one Segment (its size
//   known, or unknown and running to the end) holding a video track with its
//   pixel size and at least one Cluster; every element lies inside its parent.
// - MP4: `ftyp` first, one `moov` with a video track (`tkhd` size, `hdlr`
//   "vide"), media data (`mdat`), and top-level boxes that add up to exactly
//   the body; boxes inside the tracks lie inside their parents.
// A body that does not start like the type is NotThisType; one that does but
// breaks a rule or stops early is Damaged; a frame of more than max_pixels is
// TooManyPixels.
MediaCheck check_gif(std::string_view bytes, std::uint64_t max_pixels);
MediaCheck check_webm(std::string_view bytes, std::uint64_t max_pixels);
MediaCheck check_mp4(std::string_view bytes, std::uint64_t max_pixels);

}  // namespace vorel
