#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vorel::platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Replaces the clipboard's content with text. Callable from any thread;
    // the backend does the work where its toolkit wants it.
    virtual Status write_text(std::string_view text) = 0;
    // Replaces it with a PNG image, offered as image/png exactly as given.
    virtual Status write_png(std::shared_ptr<const std::vector<std::uint8_t>> png) = 0;
};

}  // namespace vorel::platform
