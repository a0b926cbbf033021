#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vorel {

struct IconImage {
    std::uint32_t width;
    std::uint32_t height;
    std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

// The default window icon carried in the program: used by both windows and the tray.
std::optional<IconImage> default_window_icon();

}  // namespace vorel
