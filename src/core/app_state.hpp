#pragma once

#include <optional>
#include <string>

#include "core/capture_types.hpp"
#include "core/desktop_settings.hpp"
#include "support/guarded.hpp"

namespace vorel {

struct AppState {
    Guarded<DesktopSettings> settings{default_settings()};
    Guarded<std::optional<CurrentCapture>> current_capture;
    Guarded<CaptureOrigin> capture_origin;
    // Why the settings file was refused at start-up; cleared by a save.
    Guarded<std::optional<std::string>> settings_problem;
};

}  // namespace vorel
