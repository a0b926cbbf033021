#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vorel::base64 {

// Standard alphabet with "=" padding and no line breaks.
[[nodiscard]] constexpr std::size_t encoded_size(std::size_t n) {
    return (n + 2) / 3 * 4;
}

// Writes encoded_size(bytes.size()) characters to out.
void encode_to(std::span<const std::uint8_t> bytes, char* out);

// Appends the text to out, growing it once.
void append(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace vorel::base64
