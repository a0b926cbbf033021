#include "app/startup.hpp"

#include <array>

#include "capture/overlay.hpp"
#include "core/main_window.hpp"
#include "app/tray.hpp"
#include "settings/settings_store.hpp"
#include "settings/shortcut.hpp"
#include "settings/token_store.hpp"

namespace vorel {
namespace {

// The main window is where the user enters a token or picks a shortcut that
// can be bound, so it shows when either is needed.
Status show_main_window_if_needed(App& app) {
    // A desktop that binds no shortcuts for anyone is not the user's to fix here at every start.
    const bool shortcut_unusable = !app.services.hotkeys.unavailable_reason() &&
                                   get_shortcut_error(app).value().message.has_value();
    // A refused settings file stops every upload until the user saves; they must learn it now.
    const bool settings_refused = app.state.settings_problem.get().has_value();
    if (shortcut_unusable || settings_refused || api_token_missing(app.services.credentials))
        return show_main_window(app);
    return hide_main_window(app);
}

const std::array steps{
    // settings: load the file into the settings slot
    StartupStep{"load settings", install_saved_settings},
    // shortcut: bind the loaded shortcut; a failure only shows in the main window
    StartupStep{"bind shortcut", bind_saved_shortcut},
    StartupStep{"create main window", create_main_window},
    // capture: create the hidden overlay window
    StartupStep{"create capture window", ensure_capture_window},
    // tray: build the tray icon
    StartupStep{"build tray", build_tray},
    StartupStep{"show main window when no token", show_main_window_if_needed},
};

}  // namespace

std::span<const StartupStep> startup_steps() { return steps; }

Status run_startup(App& app) {
    for (const auto& step : startup_steps()) {
        if (auto status = step.run(app); !status) return status;
    }
    return {};
}

}  // namespace vorel
