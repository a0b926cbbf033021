#pragma once

#include <string_view>

#include "core/app.hpp"
#include "platform/hotkeys.hpp"
#include "support/result.hpp"

namespace vorel {

// One key (a digit or a letter) with any set of Alt, Control, Shift, Super.
using ParsedShortcut = platform::KeyCombination;

// Reads texts like "Ctrl+Shift+4": case-insensitive for ASCII, blanks around
// the text and its segments ignored, the last key wins.
Result<ParsedShortcut> parse_shortcut(std::string_view text);

// Registers the combination system-wide; pressing it opens the capture overlay.
Status bind_capture_shortcut(App& app, std::string_view text);

// Releases the previous combination (when its text parses, whatever the
// answer), then binds the next one. On failure nothing is bound.
Status rebind_capture_shortcut(App& app, std::string_view previous, std::string_view next);

// What a press of the combination does: open the overlay; a release does nothing.
void handle_capture_shortcut(App& app, platform::KeyState state);

// Start-up: binds the shortcut of the settings already in the slot.
Status bind_saved_shortcut(App& app);

}  // namespace vorel
