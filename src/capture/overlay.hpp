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

}  // namespace vorel
