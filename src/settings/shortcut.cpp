#include "settings/shortcut.hpp"

#include <array>
#include <optional>
#include <string>

#include "capture/overlay.hpp"
#include "support/text.hpp"

namespace vorel {
namespace {

using platform::HotkeyKey;

constexpr const char* no_key_message = "Shortcut must include a non-modifier key.";
constexpr const char* register_failed_message = "Unable to register global shortcut.";

struct ModifierWord {
    std::string_view word;
    unsigned modifier;
};

constexpr std::array<ModifierWord, 7> modifier_words{{
    {"alt", platform::ModAlt},
    {"ctrl", platform::ModControl},
    {"control", platform::ModControl},
    {"shift", platform::ModShift},
    {"super", platform::ModSuper},
    {"cmd", platform::ModSuper},
    {"command", platform::ModSuper},
}};

std::optional<unsigned> modifier_of(std::string_view segment) {
    for (const auto& entry : modifier_words) {
        if (entry.word == segment) return entry.modifier;
    }
    return std::nullopt;
}

// One character "0" to "9" or "a" to "z" (already lower-cased).
std::optional<HotkeyKey> key_of(std::string_view segment) {
    if (segment.size() != 1) return std::nullopt;
    const char c = segment[0];
    if (c >= '0' && c <= '9') {
        return static_cast<HotkeyKey>(static_cast<int>(HotkeyKey::Digit0) + (c - '0'));
    }
    if (c >= 'a' && c <= 'z') {
        return static_cast<HotkeyKey>(static_cast<int>(HotkeyKey::KeyA) + (c - 'a'));
    }
    return std::nullopt;
}

}  // namespace

Result<ParsedShortcut> parse_shortcut(std::string_view text) {
    const std::string lowered = text::ascii_lower(text::trim_unicode(text));
    std::optional<HotkeyKey> key;
    unsigned modifiers = 0;
    // '+' is never part of a multi-byte UTF-8 sequence, so splitting bytes is safe.
    std::string_view rest = lowered;
    while (true) {
        const auto plus = rest.find('+');
        const std::string segment = text::trim_unicode(rest.substr(0, plus));
        if (!segment.empty()) {
            if (const auto modifier = modifier_of(segment)) {
                modifiers |= *modifier;
            } else if (const auto k = key_of(segment)) {
                key = *k;
            } else {
                return fail("Unsupported shortcut segment: " + segment);
            }
        }
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    if (!key) return fail(no_key_message);
    return ParsedShortcut{*key, modifiers};
}

void handle_capture_shortcut(App& app, platform::KeyState state) {
    if (state != platform::KeyState::Pressed) return;
    // Nobody is waiting for an answer to a key press, so a failure goes nowhere.
    (void)open_capture_overlay(app);
}

Status bind_capture_shortcut(App& app, std::string_view text) {
    auto parsed = parse_shortcut(text);
    if (!parsed) return std::move(parsed).take_error();
    auto registered = app.services.hotkeys.register_combination(
        parsed.value(), [&app](platform::KeyState state) { handle_capture_shortcut(app, state); });
    if (!registered) return fail(register_failed_message);
    return {};
}

Status rebind_capture_shortcut(App& app, std::string_view previous, std::string_view next) {
    auto& hotkeys = app.services.hotkeys;
    // Either may not be bound at all; releasing what is not held is harmless.
    if (auto old = parse_shortcut(previous)) (void)hotkeys.unregister_combination(old.value());
    // A save whose file write failed leaves the new combination bound while
    // the settings still name the old one: release it too, or saving the same
    // settings again would find it taken by this very program.
    if (auto wanted = parse_shortcut(next)) (void)hotkeys.unregister_combination(wanted.value());
    return bind_capture_shortcut(app, next);
}

Status bind_saved_shortcut(App& app) {
    return bind_capture_shortcut(app, app.state.settings.get().shortcut);
}

}  // namespace vorel
