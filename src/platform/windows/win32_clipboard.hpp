#pragma once

#include "platform/clipboard.hpp"

namespace vorel::windows_backend {

// The system clipboard through OpenClipboard/SetClipboardData. The system
// keeps what was put there after the process ends.
class Win32Clipboard final : public platform::Clipboard {
public:
    Status write_text(std::string_view text) override;
    Status write_png(std::shared_ptr<const std::vector<std::uint8_t>> png) override;
};

}  // namespace vorel::windows_backend
