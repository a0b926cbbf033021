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
constexpr const char* needs_modifier_message =
    "Shortcut needs Ctrl, Alt or Super with a letter, a digit, Space or an arrow key.";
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

// Alone, or with Shift only, a key that types text or moves the caret would
// be taken from every program on the desktop, our own settings field included.
enum class Alone { Allowed, Refused };

struct Key {
    HotkeyKey key;
    Alone alone;
};

struct KeyWord {
    std::string_view word;
    Key key;
};

constexpr std::array<KeyWord, 8> named_keys{{
    {"print", {HotkeyKey::PrintScreen, Alone::Allowed}},
    {"pause", {HotkeyKey::Pause, Alone::Allowed}},
    {"insert", {HotkeyKey::Insert, Alone::Allowed}},
    {"space", {HotkeyKey::Space, Alone::Refused}},
    {"up", {HotkeyKey::ArrowUp, Alone::Refused}},
    {"down", {HotkeyKey::ArrowDown, Alone::Refused}},
    {"left", {HotkeyKey::ArrowLeft, Alone::Refused}},
    {"right", {HotkeyKey::ArrowRight, Alone::Refused}},
}};

constexpr unsigned command_modifiers = platform::ModAlt | platform::ModControl | platform::ModSuper;
constexpr int function_key_count = 24;

std::optional<unsigned> modifier_of(std::string_view segment) {
    for (const auto& entry : modifier_words) {
        if (entry.word == segment) return entry.modifier;
    }
    return std::nullopt;
}

HotkeyKey offset_key(HotkeyKey first, int offset) {
    return static_cast<HotkeyKey>(static_cast<int>(first) + offset);
}

// "f1" to "f24", without leading zeros.
std::optional<HotkeyKey> function_key_of(std::string_view segment) {
    if (segment.size() < 2 || segment.size() > 3 || segment[0] != 'f' || segment[1] == '0')
        return std::nullopt;
    int number = 0;
    for (const char c : segment.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    if (number > function_key_count) return std::nullopt;
    return offset_key(HotkeyKey::F1, number - 1);
}

// A segment already trimmed and lower-cased.
std::optional<Key> key_of(std::string_view segment) {
    if (segment.size() == 1) {
        const char c = segment[0];
        if (c >= '0' && c <= '9') return Key{offset_key(HotkeyKey::Digit0, c - '0'), Alone::Refused};
        if (c >= 'a' && c <= 'z') return Key{offset_key(HotkeyKey::KeyA, c - 'a'), Alone::Refused};
        return std::nullopt;
    }
    for (const auto& entry : named_keys) {
        if (entry.word == segment) return entry.key;
    }
    if (const auto function_key = function_key_of(segment)) return Key{*function_key, Alone::Allowed};
    return std::nullopt;
}

Status register_capture(App& app, const ParsedShortcut& combination) {
    auto registered = app.services.hotkeys.register_combination(
        combination, [&app](platform::KeyState state) { handle_capture_shortcut(app, state); });
    if (!registered) return fail(register_failed_message);
    return {};
}

}  // namespace

Result<ParsedShortcut> parse_shortcut(std::string_view text) {
    const std::string lowered = text::ascii_lower(text::trim_unicode(text));
    std::optional<Key> key;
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
    if (key->alone == Alone::Refused && (modifiers & command_modifiers) == 0)
        return fail(needs_modifier_message);
    return ParsedShortcut{key->key, modifiers};
}

void handle_capture_shortcut(App& app, platform::KeyState state) {
    if (state != platform::KeyState::Pressed) return;
    // Nobody is waiting for an answer to a key press, so a failure goes nowhere.
    (void)open_capture_overlay(app);
}

Status bind_capture_shortcut(App& app, std::string_view text) {
    auto parsed = parse_shortcut(text);
    if (!parsed) return std::move(parsed).take_error();
    return register_capture(app, parsed.value());
}

Status rebind_capture_shortcut(App& app, std::string_view previous, std::string_view next) {
    auto wanted = parse_shortcut(next);
    if (!wanted) return std::move(wanted).take_error();
    auto& hotkeys = app.services.hotkeys;
    // Nothing to move where the desktop binds nothing; the text is kept for a desktop that does.
    if (hotkeys.unavailable_reason()) return {};
    // Either may not be bound at all; releasing what is not held is harmless.
    const auto old = parse_shortcut(previous);
    if (old) (void)hotkeys.unregister_combination(old.value());
    // Should this program hold the wanted combination under another text,
    // binding it again would find it taken by ourselves.
    (void)hotkeys.unregister_combination(wanted.value());
    auto bound = register_capture(app, wanted.value());
    if (!bound && old) (void)register_capture(app, old.value());
    return bound;
}

Status bind_saved_shortcut(App& app) {
    // The main window asks get_shortcut_error for the outcome.
    (void)bind_capture_shortcut(app, app.state.settings.get().shortcut);
    return {};
}

nlohmann::ordered_json to_json(const ShortcutError& error) {
    if (!error.message) return nullptr;
    return *error.message;
}

Result<ShortcutError> get_shortcut_error(App& app) {
    if (auto reason = app.services.hotkeys.unavailable_reason()) return ShortcutError{std::move(reason)};
    // Asked afresh each time, so the answer follows saves and layout changes.
    const auto parsed = parse_shortcut(app.state.settings.get().shortcut);
    if (!parsed) return ShortcutError{parsed.error()};
    if (!app.services.hotkeys.is_active(parsed.value())) return ShortcutError{register_failed_message};
    return ShortcutError{};
}

nlohmann::ordered_json to_json(const ShortcutBinding& binding) { return binding.by_desktop ? "desktop" : "program"; }

Result<ShortcutBinding> get_shortcut_binding(App& app) {
    return ShortcutBinding{app.services.hotkeys.unavailable_reason().has_value()};
}

}  // namespace vorel
