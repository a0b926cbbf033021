#pragma once

#include <functional>
#include <string>

#include "platform/hotkeys.hpp"

namespace vorel::linux_backend {

// What Shift types on a digit key in the current keyboard layout, as an xkb
// key name ("dollar" for 4 on a US layout); empty when unknown.
using ShiftedDigitName = std::function<std::string(int digit)>;

// The combination as the GlobalShortcuts portal's preferred trigger: the XDG
// shortcut syntax, modifiers CTRL, ALT, SHIFT and LOGO, then an xkb key name.
// Shift with a digit is written as the symbol it types: a desktop matches the
// keys pressed by that symbol, Shift being spent on it.
std::string portal_trigger(const platform::KeyCombination& combination,
                           const ShiftedDigitName& shifted_digit);

}  // namespace vorel::linux_backend
