#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorel {

struct EmbeddedFile {
    std::string_view path;               // "/index.html"
    std::span<const std::uint8_t> data;  // as stored: compressed for page assets
    std::size_t original_size;
};

}  // namespace vorel
