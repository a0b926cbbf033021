#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vorel::recording {

enum class Format { WebM, Mp4, Gif };

// "webm", "mp4", "gif": the names the command line and the files use.
std::string_view format_name(Format format);
std::optional<Format> format_from_name(std::string_view name);
std::string_view format_extension(Format format);

// A rectangle of the screen in its own pixels (the root window's on X11).
struct Region {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

enum class Pointer { Drawn, Hidden };

struct RecordSettings {
    Format format = Format::WebM;
    // Frames per second; 0 picks the format's default (30 for video, 15 for GIF).
    unsigned frame_rate = 0;
    std::chrono::milliseconds max_length = std::chrono::seconds(120);
    Pointer pointer = Pointer::Drawn;
};

unsigned default_frame_rate(Format format);
unsigned effective_frame_rate(const RecordSettings& settings);

// What a finished recording holds, and what it lost on the way.
struct RecordingStats {
    std::uint64_t ticks = 0;             // frame times the clock offered
    std::uint64_t grabbed = 0;           // frames taken from the screen
    std::uint64_t unchanged = 0;         // ticks where nothing in the region had changed
    std::uint64_t dropped = 0;           // frames lost: grabber late, or encoder behind
    std::uint64_t encoded = 0;           // frames the encoder wrote
    std::chrono::nanoseconds length{0};  // first frame to stop
};

enum class StopReason { Requested, MaxLength, SourceFailed, EncoderFailed };

}  // namespace vorel::recording
