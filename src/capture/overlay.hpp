#pragma once

#include "core/app.hpp"
#include "support/result.hpp"

namespace vorel {

inline constexpr std::string_view capture_label = "capture";

// Creates the hidden overlay window unless it exists.
Status ensure_capture_window(App& app);
// Grabs the whole desktop, covers it with the overlay and sends "capture://started".
// The command, the tray item and the shortcut all run this.
Status open_capture_overlay(App& app);
Status close_capture_overlay(App& app);

// Where a capture was asked for: what the user clicked must leave the screen
// before the desktop is grabbed, or the picture would hold it.
enum class CaptureTrigger {
    TrayMenu,    // the tray host's menu is still up for a moment
    MainWindow,  // the main window is hidden for the session, shown again at its end
};

// Opens the overlay once the screen has settled; done gets the outcome.
void open_capture_overlay_when_settled(App& app, CaptureTrigger trigger, std::function<void(Status)> done);

}  // namespace vorel
