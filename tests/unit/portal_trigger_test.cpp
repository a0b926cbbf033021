/*
 * Checks the text portal_trigger makes from a key and its modifier bits. The function asks a
 * callback for the name of the symbol that Shift gives on a digit key, so the tests pass in their
 * own layouts: one that answers as a US keyboard and one that has no answer.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/linux/hotkeys/portal_trigger.hpp"

namespace vorel {
namespace {

using linux_backend::portal_trigger;
using platform::HotkeyKey;
using platform::KeyCombination;

constexpr unsigned alt = platform::ModAlt;
constexpr unsigned ctrl = platform::ModControl;
constexpr unsigned shift = platform::ModShift;
constexpr unsigned super = platform::ModSuper;

// A US layout's digit row with Shift.
std::string us_shifted(int digit) {
    // Indexed by the digit itself, so 0 comes first although its key sits at the right end of the
    // row.
    static const char* const names[] = {"parenright", "exclam",      "at",        "numbersign", "dollar",
                                        "percent",    "asciicircum", "ampersand", "asterisk",   "parenleft"};
    return names[digit];
}

// An empty name tells portal_trigger that the layout gives no symbol for the digit.
std::string unknown_layout(int /*digit*/) {
    return {};
}

struct TriggerCase {
    KeyCombination combination;
    const char* expected;
};

// Modifiers come out as CTRL, ALT, SHIFT, LOGO. With a digit, Shift goes into the symbol:
// Ctrl+Shift+4 is CTRL+dollar. Letters keep SHIFT and stay lower case, as in CTRL+SHIFT+a.
TEST(PortalTrigger, IsTheXdgShortcutTextOfTheCombination) {
    const TriggerCase cases[] = {
        {{HotkeyKey::Digit4, ctrl | shift}, "CTRL+dollar"},
        {{HotkeyKey::Digit0, alt | shift | super}, "ALT+LOGO+parenright"},
        {{HotkeyKey::Digit9, ctrl}, "CTRL+9"},
        {{HotkeyKey::KeyA, ctrl | shift}, "CTRL+SHIFT+a"},
        {{HotkeyKey::KeyZ, super}, "LOGO+z"},
        {{HotkeyKey::F1, 0}, "F1"},
        {{HotkeyKey::F24, ctrl | alt | shift | super}, "CTRL+ALT+SHIFT+LOGO+F24"},
        {{HotkeyKey::PrintScreen, shift}, "SHIFT+Print"},
        {{HotkeyKey::Pause, 0}, "Pause"},
        {{HotkeyKey::Insert, ctrl}, "CTRL+Insert"},
        {{HotkeyKey::Space, ctrl | alt}, "CTRL+ALT+space"},
        {{HotkeyKey::ArrowUp, ctrl}, "CTRL+Up"},
        {{HotkeyKey::ArrowDown, alt}, "ALT+Down"},
        {{HotkeyKey::ArrowLeft, super}, "LOGO+Left"},
        {{HotkeyKey::ArrowRight, ctrl | shift}, "CTRL+SHIFT+Right"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(portal_trigger(c.combination, us_shifted), c.expected) << c.expected;
    }
}

TEST(PortalTrigger, KeepsShiftWithTheDigitWhenTheLayoutIsUnknown) {
    EXPECT_EQ(portal_trigger({HotkeyKey::Digit4, ctrl | shift}, unknown_layout), "CTRL+SHIFT+4");
}

}  // namespace
}  // namespace vorel
