#pragma once

#include <cstddef>
#include <cstdint>

namespace vorel {

// Copies R, G, B, A rows into 32-bit words 0xAARRGGBB in the machine's byte
// order with the colour multiplied by alpha: the layout 2D libraries paint
// from directly (cairo's ARGB32, a Windows DIB section).
void rgba_to_argb32_premultiplied(const std::uint8_t* source, std::size_t source_stride, std::uint8_t* target,
                                  std::size_t target_stride, std::uint32_t width, std::uint32_t height);

// The way back, for pixels a 2D library has painted over.
void argb32_premultiplied_to_rgba(const std::uint8_t* source, std::size_t source_stride, std::uint8_t* target,
                                  std::size_t target_stride, std::uint32_t width, std::uint32_t height);

}  // namespace vorel
