#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "platform/hotkeys.hpp"
#include "support/result.hpp"

namespace vorel {

// One key with any set of Alt, Control, Shift, Super.
using ParsedShortcut = platform::KeyCombination;

// Reads texts like "Ctrl+Shift+4": case-insensitive for ASCII, blanks around
// the text and its segments ignored, the last key wins. A key that types or
// moves the caret (letter, digit, Space, arrow) needs Ctrl, Alt or Super.
Result<ParsedShortcut> parse_shortcut(std::string_view text);

// Registers the combination system-wide; pressing it opens the capture overlay.
Status bind_capture_shortcut(App& app, std::string_view text);

// Moves the binding from the previous text to the next one. A next text that
// does not parse changes nothing; when the next combination cannot be bound,
// the previous one is bound again, so a refused change never leaves the user
// without the shortcut that worked.
Status rebind_capture_shortcut(App& app, std::string_view previous, std::string_view next);

// What a press of the combination does: open the overlay; a release does nothing.
void handle_capture_shortcut(App& app, platform::KeyState state);

// Start-up: tries to bind the shortcut of the settings already in the slot.
// Never fails: a program whose shortcut is taken must still start so that the
// user can pick another one; shortcut_error tells the main window why.
Status bind_saved_shortcut(App& app);

// Why the saved shortcut does not open the overlay right now; empty while it does.
struct ShortcutError {
    std::optional<std::string> message;
};
nlohmann::ordered_json to_json(const ShortcutError& error);

// Command body: the message as a string, or null while the shortcut works.
Result<ShortcutError> get_shortcut_error(App& app);

// Who binds the capture shortcut: this program, or (where the desktop lets no
// program bind global shortcuts) the user, who binds our --capture command in
// the desktop's own keyboard settings.
struct ShortcutBinding {
    bool by_desktop = false;
};
nlohmann::ordered_json to_json(const ShortcutBinding& binding);

// Command body: "program" or "desktop".
Result<ShortcutBinding> get_shortcut_binding(App& app);

}  // namespace vorel
