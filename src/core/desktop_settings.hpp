#pragma once

#include <string>

namespace vorel {

// Field names are the JSON keys, in the order they are written.
struct DesktopSettings {
    std::string apiBaseUrl;
    std::string publicBaseUrl;
    std::string shortcut;
    std::string defaultCopyFormat;
    bool operator==(const DesktopSettings&) const = default;
};

DesktopSettings default_settings();

}  // namespace vorel
