#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "hosting/media_check.hpp"
#include "support/result.hpp"

namespace vorel {

// A recording ready to go to the host as it is: its type read from its own
// bytes (never from its name) and its frame size for the size headers.
struct MediaFile {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    MediaType type = MediaType::Gif;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Larger files are refused before they are read: no host takes them in one
// request, and they would be held whole in memory.
inline constexpr std::uint64_t largest_media_file = std::uint64_t{1} << 30;

// A GIF, WebM or MP4 checked the way the host checks it, so a file the host
// would refuse as damaged is never sent. Fails with a message for the user.
Result<MediaFile> media_for_upload(std::vector<std::uint8_t> bytes);
Result<MediaFile> read_media_file(const std::filesystem::path& path);

}  // namespace vorel
