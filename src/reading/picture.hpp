#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vorel::reading {

// The two layouts the program holds pixels in: the grab's rows of R, G, B, A,
// and what a 2D library paints marks into (0xAARRGGBB words in the machine's
// byte order, colour premultiplied by alpha).
enum class PixelFormat { Rgba, Argb32Premultiplied };

// Borrowed pixels; rows are `stride` bytes apart.
struct PixelView {
    const std::uint8_t* data = nullptr;
    std::size_t stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelFormat format = PixelFormat::Rgba;
};

// Pixels handed to work on another thread: the bytes are shared, never
// copied, and stay alive while the work holds them.
struct SharedPicture {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::size_t stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelFormat format = PixelFormat::Rgba;

    [[nodiscard]] PixelView view() const {
        return {bytes ? bytes->data() : nullptr, stride, width, height, format};
    }
};

// Eight-bit grey, one byte per pixel, rows packed.
struct GreyImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    [[nodiscard]] const std::uint8_t* row(std::uint32_t y) const {
        return pixels.data() + std::size_t{y} * width;
    }
    std::uint8_t* row(std::uint32_t y) { return pixels.data() + std::size_t{y} * width; }
};

// True when the view's rows fit in what it claims to hold.
bool plausible(const PixelView& view, std::size_t available_bytes);

// Luma, with transparent pixels (the gaps between monitors) laid on white so
// they read as empty paper, not as a black frame around the text.
GreyImage to_grey(const PixelView& view);

}  // namespace vorel::reading
