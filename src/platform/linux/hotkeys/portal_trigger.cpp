/*
 * Writes a key combination out as modifier words joined by plus signs, followed by one key name.
 * The key is named first, because Shift with a digit may swap that name for the symbol typed and
 * take Shift out of the modifiers; the modifiers that remain are written after that. Nothing is
 * kept between calls, and the keyboard layout comes in only through the callback.
 */
#include "platform/linux/hotkeys/portal_trigger.hpp"

#include <array>
#include <utility>

namespace vorel::linux_backend {
namespace {

using platform::HotkeyKey;

struct KeyName {
    HotkeyKey key;
    const char* name;
};

constexpr std::array<KeyName, 8> named_keys{{
    {HotkeyKey::PrintScreen, "Print"},
    {HotkeyKey::Pause, "Pause"},
    {HotkeyKey::Insert, "Insert"},
    {HotkeyKey::Space, "space"},
    {HotkeyKey::ArrowUp, "Up"},
    {HotkeyKey::ArrowDown, "Down"},
    {HotkeyKey::ArrowLeft, "Left"},
    {HotkeyKey::ArrowRight, "Right"},
}};

int offset(HotkeyKey key, HotkeyKey first) {
    return static_cast<int>(key) - static_cast<int>(first);
}

bool in_range(HotkeyKey key, HotkeyKey first, HotkeyKey last) {
    return offset(key, first) >= 0 && offset(key, last) <= 0;
}

// Relies on digits, letters and F1 to F24 each being consecutive in HotkeyKey: F5 lies 4 past F1
// and gives "F5". A key found nowhere gives an empty string.
std::string key_name(HotkeyKey key) {
    if (in_range(key, HotkeyKey::Digit0, HotkeyKey::Digit9))
        return std::string(1, static_cast<char>('0' + offset(key, HotkeyKey::Digit0)));
    if (in_range(key, HotkeyKey::KeyA, HotkeyKey::KeyZ))
        return std::string(1, static_cast<char>('a' + offset(key, HotkeyKey::KeyA)));
    if (in_range(key, HotkeyKey::F1, HotkeyKey::F24)) {
        std::string name = "F";
        name += std::to_string(offset(key, HotkeyKey::F1) + 1);
        return name;
    }
    for (const auto& entry : named_keys) {
        if (entry.key == key) return entry.name;
    }
    return {};
}

}  // namespace

std::string portal_trigger(const platform::KeyCombination& combination,
                           const ShiftedDigitName& shifted_digit) {
    std::string key = key_name(combination.key);
    unsigned modifiers = combination.modifiers;
    if ((modifiers & platform::ModShift) != 0 &&
        in_range(combination.key, HotkeyKey::Digit0, HotkeyKey::Digit9)) {
        // If 4 gives "dollar", Control+Shift+4 becomes "CTRL+dollar"; if the name is empty it
        // stays "CTRL+SHIFT+4".
        if (std::string symbol = shifted_digit(offset(combination.key, HotkeyKey::Digit0)); !symbol.empty()) {
            key = std::move(symbol);
            modifiers &= ~platform::ModShift;
        }
    }
    std::string trigger;
    for (const auto& [bit, word] :
         {std::pair{platform::ModControl, "CTRL"}, std::pair{platform::ModAlt, "ALT"},
          std::pair{platform::ModShift, "SHIFT"}, std::pair{platform::ModSuper, "LOGO"}}) {
        if ((modifiers & bit) != 0) trigger += std::string(word) + "+";
    }
    return trigger + key;
}

}  // namespace vorel::linux_backend
