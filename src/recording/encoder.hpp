#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "recording/frame.hpp"
#include "recording/recording_types.hpp"
#include "support/result.hpp"

namespace vorel::recording {

struct EncoderConfig {
    Format format = Format::WebM;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned frame_rate = 30;
};

// Writes frames into a file as they come, so that nothing but the encoder's
// own state stays in memory. Called from the recorder's encoder thread only.
class Encoder {
public:
    virtual ~Encoder() = default;

    // Timestamps are written relative to this (the recording's first tick),
    // told once the encoder is ready so that its start-up is not recorded.
    virtual void set_start(std::int64_t start_ns) = 0;

    // Frames arrive in capture order; one that would land on the same
    // timestamp as the previous one (or that repeats its picture, where the
    // format gains from it) may be left out. Returns whether it was written.
    virtual Result<bool> write(const Frame& frame) = 0;
    // Ends the file so that it plays until `end_ns` (the last picture is held).
    virtual Status finish(std::int64_t end_ns) = 0;
};

using EncoderFactory =
    std::function<Result<std::unique_ptr<Encoder>>(const std::filesystem::path&, const EncoderConfig&)>;

}  // namespace vorel::recording
