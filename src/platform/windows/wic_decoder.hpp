#pragma once

#include "platform/image_decoder.hpp"

namespace vorel::windows_backend {

// Any image format the Windows Imaging Component reads (PNG, JPEG, GIF, BMP,
// TIFF, and whatever codecs are installed), first frame.
class WicDecoder final : public platform::ImageDecoder {
public:
    Result<platform::DecodedImage> decode(std::span<const std::uint8_t> bytes) override;
};

}  // namespace vorel::windows_backend
