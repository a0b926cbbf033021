#include "core/desktop_settings.hpp"

namespace vorel {

// The defaults point at the reserved .example domain, so that a program that
// was never configured can never send a token or a picture to a stranger.
DesktopSettings default_settings() {
    return DesktopSettings{
        .apiBaseUrl = "https://api.vorel.example",
        .publicBaseUrl = "https://img.vorel.example",
        .shortcut = "Ctrl+Shift+4",
        .defaultCopyFormat = "url",
    };
}

}  // namespace vorel
