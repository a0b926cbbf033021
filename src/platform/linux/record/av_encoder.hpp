#pragma once

#include <filesystem>
#include <memory>

#include "recording/encoder.hpp"
#include "support/result.hpp"

namespace vorel::linux_backend {

// WebM (VP9), MP4 (H.264) and GIF through FFmpeg's libraries, written to
// `path` as frames come. The settings are realtime ones (see bench/README.md
// for how they were chosen and what they cost against ffmpeg itself).
Result<std::unique_ptr<recording::Encoder>> make_av_encoder(const std::filesystem::path& path,
                                                            const recording::EncoderConfig& config);

}  // namespace vorel::linux_backend
