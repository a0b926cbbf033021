#pragma once

#include <functional>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace vorel::platform {

enum class HotkeyKey {
    Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
    KeyA, KeyB, KeyC, KeyD, KeyE, KeyF, KeyG, KeyH, KeyI, KeyJ, KeyK, KeyL, KeyM,
    KeyN, KeyO, KeyP, KeyQ, KeyR, KeyS, KeyT, KeyU, KeyV, KeyW, KeyX, KeyY, KeyZ,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
    PrintScreen, Pause, Insert, Space, ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
};

enum Modifier : unsigned {
    ModAlt = 1U << 0,
    ModControl = 1U << 1,
    ModShift = 1U << 2,
    ModSuper = 1U << 3,
};

struct KeyCombination {
    HotkeyKey key = HotkeyKey::Digit0;
    unsigned modifiers = 0;  // Modifier bits
    bool operator==(const KeyCombination&) const = default;
};

enum class KeyState { Pressed, Released };

// System-wide key combinations. Every call runs on the UI thread, and handlers
// are called there: once on press, once on release, never for auto-repeat.
class HotkeyService {
public:
    virtual ~HotkeyService() = default;
    virtual Status register_combination(const KeyCombination& combination,
                                        std::function<void(KeyState)> handler) = 0;
    virtual Status unregister_combination(const KeyCombination& combination) = 0;
    // True while the combination is registered here and a press of it reaches
    // its handler (a change of keyboard layout can take its key away).
    [[nodiscard]] virtual bool is_active(const KeyCombination& combination) const = 0;
    // Set where the desktop lets no program bind any combination: what the user
    // can do instead. Nothing to fix in our settings then.
    [[nodiscard]] virtual std::optional<std::string> unavailable_reason() const { return std::nullopt; }
};

}  // namespace vorel::platform
