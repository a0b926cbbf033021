#include "recording/recording_types.hpp"

#include <array>
#include <utility>

namespace vorel::recording {
namespace {

struct FormatRow {
    Format format;
    std::string_view name;
    std::string_view extension;
    unsigned frame_rate;
};

// GIF's frame rate is lower: each frame is a whole palette picture, and
// browsers show GIF frames no faster than about 50 per second anyway.
constexpr std::array<FormatRow, 3> formats{{
    {Format::WebM, "webm", ".webm", 30},
    {Format::Mp4, "mp4", ".mp4", 30},
    {Format::Gif, "gif", ".gif", 15},
}};

const FormatRow& row_of(Format format) {
    for (const auto& row : formats) {
        if (row.format == format) return row;
    }
    return formats[0];
}

}  // namespace

std::string_view format_name(Format format) {
    return row_of(format).name;
}
std::string_view format_extension(Format format) {
    return row_of(format).extension;
}
unsigned default_frame_rate(Format format) {
    return row_of(format).frame_rate;
}

std::optional<Format> format_from_name(std::string_view name) {
    for (const auto& row : formats) {
        if (row.name == name) return row.format;
    }
    return std::nullopt;
}

unsigned effective_frame_rate(const RecordSettings& settings) {
    return settings.frame_rate != 0 ? settings.frame_rate : default_frame_rate(settings.format);
}

}  // namespace vorel::recording
