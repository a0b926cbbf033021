#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "settings/shortcut.hpp"
#include "support/fakes.hpp"

namespace vorel {
namespace {

using platform::HotkeyKey;
using platform::KeyCombination;
using platform::KeyState;

constexpr unsigned alt = platform::ModAlt;
constexpr unsigned ctrl = platform::ModControl;
constexpr unsigned shift = platform::ModShift;
constexpr unsigned super = platform::ModSuper;

struct ParseCase {
    const char* name;
    const char* text;
    KeyCombination expected;
    const char* error;  // nullptr: parses to expected
};
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

ParseCase ok(const char* name, const char* text, HotkeyKey key, unsigned modifiers) {
    return {name, text, KeyCombination{key, modifiers}, nullptr};
}
ParseCase bad(const char* name, const char* text, const char* error) {
    return {name, text, {}, error};
}

class ShortcutParser : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ShortcutParser, ReadsTheTextOrNamesWhatIsWrong) {
    const auto& c = GetParam();
    const auto parsed = parse_shortcut(c.text);
    if (c.error == nullptr) {
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->key, c.expected.key);
        EXPECT_EQ(parsed->modifiers, c.expected.modifiers);
    } else {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
}

constexpr const char* no_key = "Shortcut must include a non-modifier key.";

INSTANTIATE_TEST_SUITE_P(
    Shortcut, ShortcutParser,
    ::testing::Values(
        ok("default", "Ctrl+Shift+4", HotkeyKey::Digit4, ctrl | shift),
        ok("lower_case", "ctrl+shift+4", HotkeyKey::Digit4, ctrl | shift),
        ok("spaced_long_words", "  CONTROL + Shift + 4 ", HotkeyKey::Digit4, ctrl | shift),
        ok("modifier_order_free", "shift+ctrl+4", HotkeyKey::Digit4, ctrl | shift),
        ok("cmd", "Cmd+Shift+1", HotkeyKey::Digit1, super | shift),
        ok("super", "super+shift+1", HotkeyKey::Digit1, super | shift),
        ok("command", "Command+Shift+1", HotkeyKey::Digit1, super | shift),
        ok("bare_letter", "A", HotkeyKey::KeyA, 0), ok("last_key_wins", "Ctrl+A+B", HotkeyKey::KeyB, ctrl),
        ok("every_modifier", "alt+Ctrl+SHIFT+super+0", HotkeyKey::Digit0, alt | ctrl | shift | super),
        ok("repeated_modifier", "Alt+alt+ALT+z", HotkeyKey::KeyZ, alt),
        ok("doubled_plus", "Ctrl++A", HotkeyKey::KeyA, ctrl),
        ok("trailing_plus", "Ctrl+9+", HotkeyKey::Digit9, ctrl),
        ok("unicode_spaces_around", "\u3000\u00a0Ctrl+Shift+4\u2028\u0085", HotkeyKey::Digit4, ctrl | shift),
        ok("unicode_spaces_in_segments", "Ctrl+\u2003z\u202f+\u1680Shift", HotkeyKey::KeyZ, ctrl | shift),
        bad("empty", "", no_key), bad("blank", " \t\u3000", no_key),
        bad("modifiers_only", "Ctrl+Shift", no_key), bad("plus_only", "+", no_key),
        bad("shift_plus", "Shift+", no_key),
        bad("function_key", "Ctrl+F5", "Unsupported shortcut segment: f5"),
        bad("named_key", "Ctrl+Space", "Unsupported shortcut segment: space"),
        bad("cmd_or_ctrl", "CmdOrCtrl+S", "Unsupported shortcut segment: cmdorctrl"),
        bad("other_modifier_words", "Win+Meta+A", "Unsupported shortcut segment: win"),
        bad("non_ascii_kept_as_is", "Alt+É", "Unsupported shortcut segment: É"),
        bad("first_bad_segment_reported", "ctrl+f5+x", "Unsupported shortcut segment: f5"),
        bad("bad_segment_before_missing_key", "Shift+Tab", "Unsupported shortcut segment: tab"),
        bad("inner_space_kept", "Ctrl+ F 1 ", "Unsupported shortcut segment: f 1"),
        bad("zero_width_space_is_not_white", "Ctrl+4\u200b", "Unsupported shortcut segment: 4\u200b"),
        bad("two_digit_segment", "Ctrl+10", "Unsupported shortcut segment: 10"),
        bad("punctuation", "Ctrl+;", "Unsupported shortcut segment: ;")),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Shortcut, BindingRegistersTheParsedCombinationOrSaysWhy) {
    testing::FakePlatform p;
    ASSERT_TRUE(bind_capture_shortcut(p.app, "a"));
    ASSERT_EQ(p.hotkeys.bound.size(), 1U);
    EXPECT_EQ(p.hotkeys.bound[0].first, (KeyCombination{HotkeyKey::KeyA, 0}));

    EXPECT_EQ(bind_capture_shortcut(p.app, "Ctrl+Space").error(), "Unsupported shortcut segment: space");
    EXPECT_EQ(bind_capture_shortcut(p.app, "A").error(), "Unable to register global shortcut.");
    p.hotkeys.refuse = true;
    EXPECT_EQ(bind_capture_shortcut(p.app, "B").error(), "Unable to register global shortcut.");
    EXPECT_EQ(p.hotkeys.bound.size(), 1U);
}

TEST(Shortcut, RebindingReleasesTheOldCombinationFirst) {
    testing::FakePlatform p;
    ASSERT_TRUE(bind_capture_shortcut(p.app, "Ctrl+Shift+4"));
    ASSERT_TRUE(rebind_capture_shortcut(p.app, "Ctrl+Shift+4", "shift + CTRL + 4"));
    ASSERT_TRUE(rebind_capture_shortcut(p.app, "Ctrl+Shift+4", "Alt+K"));
    ASSERT_EQ(p.hotkeys.bound.size(), 1U);
    EXPECT_EQ(p.hotkeys.bound[0].first, (KeyCombination{HotkeyKey::KeyK, alt}));

    // An old text that never parsed has nothing to release.
    EXPECT_TRUE(rebind_capture_shortcut(p.app, "Ctrl+F5", "Alt+J"));
    EXPECT_EQ(p.hotkeys.bound.size(), 2U);

    // A failed rebind leaves the old combination released.
    EXPECT_EQ(rebind_capture_shortcut(p.app, "Alt+J", "Alt").error(), no_key);
    ASSERT_EQ(p.hotkeys.bound.size(), 1U);
    EXPECT_EQ(p.hotkeys.bound[0].first, (KeyCombination{HotkeyKey::KeyK, alt}));
}

// A one-monitor desktop whose grabs succeed or fail on demand.
void give_desktop(testing::FakePlatform& p, bool grabs_work) {
    p.windows.monitor_list = {{0, 0, 4, 2}};
    p.screen.displays = {{0, 0, 4, 2}};
    if (grabs_work) {
        p.screen.capture = [](std::size_t, std::int32_t, std::int32_t, std::uint32_t w,
                              std::uint32_t h) -> Result<platform::RgbaImage> {
            return platform::RgbaImage{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0x80)};
        };
    }
}

TEST(Shortcut, APressOpensTheOverlayAndAReleaseDoesNothing) {
    testing::FakePlatform p;
    give_desktop(p, true);
    ASSERT_TRUE(bind_capture_shortcut(p.app, "Ctrl+Shift+4"));
    auto& handler = p.hotkeys.bound.at(0).second;

    handler(KeyState::Pressed);
    ASSERT_EQ(p.windows.events.size(), 1U);
    EXPECT_EQ(p.windows.events[0].first, "capture://started");
    EXPECT_TRUE(p.windows.get("capture").visible);

    const auto calls = p.windows.calls;
    handler(KeyState::Released);
    EXPECT_EQ(p.windows.events.size(), 1U);
    EXPECT_EQ(p.windows.calls, calls);
}

TEST(Shortcut, AFailingOpenIsDroppedSilently) {
    testing::FakePlatform p;
    give_desktop(p, false);
    ASSERT_TRUE(bind_capture_shortcut(p.app, "Ctrl+Shift+4"));
    p.hotkeys.bound.at(0).second(KeyState::Pressed);
    EXPECT_TRUE(p.windows.events.empty());
    EXPECT_FALSE(p.screen.requests.empty());  // it did try
    // The shortcut stays bound for the next press.
    EXPECT_EQ(p.hotkeys.bound.size(), 1U);
}

}  // namespace
}  // namespace vorel
