#pragma once

#include "platform/image_decoder.hpp"

namespace vorel::linux_backend {

// Every format gdk-pixbuf has a loader for (PNG, JPEG, GIF's first frame,
// WebP, TIFF, BMP, ... as installed). Needs no display.
class PixbufDecoder final : public platform::ImageDecoder {
public:
    Result<platform::DecodedImage> decode(std::span<const std::uint8_t> bytes) override;
};

}  // namespace vorel::linux_backend
