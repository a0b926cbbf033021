#pragma once

#include <string_view>

#include "support/result.hpp"

namespace vorel::platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Replaces the clipboard's content with text. Callable from any thread;
    // the backend does the work where its toolkit wants it.
    virtual Status write_text(std::string_view text) = 0;
};

}  // namespace vorel::platform
