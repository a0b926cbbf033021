/*
 * Checks how shortcut text becomes a key combination and how that combination is bound as the
 * global capture hotkey. A table feeds texts to parse_shortcut and compares either the key and
 * modifiers or the exact error. The remaining tests bind, rebind and look up the saved shortcut on
 * a FakePlatform, whose hotkeys.bound list holds pairs of combination and handler. Calling a
 * stored handler stands for a key press, and the overlay's events and window calls show what it
 * did.
 */
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/shortcut.hpp"
#include "support/fakes.hpp"
#include "support/named_cases.hpp"

namespace vorel {
namespace {

using testing::PrintTo;

using platform::HotkeyKey;
using platform::KeyCombination;
using platform::KeyState;

// Each modifier is a flag, so a set of them is built with a bitwise or and compared as one number.
// That is why "shift+ctrl+4" and "Ctrl+Shift+4" can expect the same value.
constexpr unsigned alt = platform::ModAlt;
constexpr unsigned ctrl = platform::ModControl;
constexpr unsigned shift = platform::ModShift;
constexpr unsigned super = platform::ModSuper;

struct ParseCase {
    // Used as the suffix of the generated test name, so it must be unique within the table and
    // hold only letters, digits and underscores.
    const char* name;
    const char* text;
    KeyCombination expected;
    const char* error;  // nullptr: parses to expected
};

ParseCase ok(const char* name, const char* text, HotkeyKey key, unsigned modifiers) {
    return {name, text, KeyCombination{key, modifiers}, nullptr};
}
// The expected combination stays value-initialised, because the test reads it only when error is
// null.
ParseCase bad(const char* name, const char* text, const char* error) {
    return {name, text, {}, error};
}

class ShortcutParser : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ShortcutParser, ReadsTheTextOrNamesWhatIsWrong) {
    const auto& c = GetParam();
    const auto parsed = parse_shortcut(c.text);
    if (c.error == nullptr) {
        // This has to be an ASSERT: the lines below dereference the result, which holds a
        // combination only after a successful parse.
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->key, c.expected.key);
        EXPECT_EQ(parsed->modifiers, c.expected.modifiers);
    } else {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
}

constexpr const char* no_key = "Shortcut must include a non-modifier key.";
constexpr const char* needs_modifier =
    "Shortcut needs Ctrl, Alt or Super with a letter, a digit, Space or an arrow key.";

// The text is split at each plus, segments are trimmed and ASCII letters lowered, and blank
// segments are skipped. Modifiers add up, while a later key replaces an earlier one:
// "Ctrl+Print+K" gives KeyK with ctrl. The modifier rule judges the final key, so "Print+K" is
// refused although Print alone is fine. An unsupported segment wins over both whole-text errors:
// "k+tab" names tab, not the missing modifier, and "Shift+Tab" names tab, not the missing key.
// Messages quote the segment after trimming and lowering, so " F 1 " appears as "f 1".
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
        ok("last_key_wins", "Ctrl+A+B", HotkeyKey::KeyB, ctrl),
        ok("every_modifier", "alt+Ctrl+SHIFT+super+0", HotkeyKey::Digit0, alt | ctrl | shift | super),
        ok("repeated_modifier", "Alt+alt+ALT+z", HotkeyKey::KeyZ, alt),
        ok("doubled_plus", "Ctrl++A", HotkeyKey::KeyA, ctrl),
        ok("trailing_plus", "Ctrl+9+", HotkeyKey::Digit9, ctrl),
        ok("unicode_spaces_around", "\u3000\u00a0Ctrl+Shift+4\u2028\u0085", HotkeyKey::Digit4, ctrl | shift),
        ok("unicode_spaces_in_segments", "Ctrl+\u2003z\u202f+\u1680Shift", HotkeyKey::KeyZ, ctrl | shift),
        bad("empty", "", no_key), bad("blank", " \t\u3000", no_key),
        bad("modifiers_only", "Ctrl+Shift", no_key), bad("plus_only", "+", no_key),
        bad("shift_plus", "Shift+", no_key),
        // Keys that stand alone well.
        ok("print_alone", "Print", HotkeyKey::PrintScreen, 0),
        ok("print_with_shift", " shift + PRINT ", HotkeyKey::PrintScreen, shift),
        ok("f1", "f1", HotkeyKey::F1, 0),
        ok("f12_with_modifiers", "Ctrl+Alt+F12", HotkeyKey::F12, ctrl | alt),
        ok("f24", "Super+F24", HotkeyKey::F24, super), ok("pause", "Pause", HotkeyKey::Pause, 0),
        ok("insert", "Shift+Insert", HotkeyKey::Insert, shift),
        ok("named_key_then_letter_last_wins", "Ctrl+Print+K", HotkeyKey::KeyK, ctrl),
        // Keys that type or move the caret, with a modifier no program types with.
        ok("space", "Ctrl+Space", HotkeyKey::Space, ctrl), ok("up", "Alt+Up", HotkeyKey::ArrowUp, alt),
        ok("down", "Super+down", HotkeyKey::ArrowDown, super),
        ok("left", "Ctrl+Shift+Left", HotkeyKey::ArrowLeft, ctrl | shift),
        ok("right", "ctrl+RIGHT", HotkeyKey::ArrowRight, ctrl), bad("bare_letter", "A", needs_modifier),
        bad("bare_digit", "4", needs_modifier), bad("shift_letter", "Shift+S", needs_modifier),
        bad("bare_space", "Space", needs_modifier), bad("shift_arrow", "Shift+Up", needs_modifier),
        bad("letter_after_print_needs_modifier", "Print+K", needs_modifier),
        bad("unsupported_before_needs_modifier", "k+tab", "Unsupported shortcut segment: tab"),
        // Outside the table, as before.
        bad("f0", "Ctrl+F0", "Unsupported shortcut segment: f0"),
        bad("f25", "Ctrl+F25", "Unsupported shortcut segment: f25"),
        bad("leading_zero", "Ctrl+F05", "Unsupported shortcut segment: f05"),
        ok("f_alone_is_the_letter", "Ctrl+F", HotkeyKey::KeyF, ctrl),
        bad("print_screen_word", "Ctrl+PrintScreen", "Unsupported shortcut segment: printscreen"),
        bad("arrow_word", "Ctrl+ArrowUp", "Unsupported shortcut segment: arrowup"),
        bad("enter", "Ctrl+Enter", "Unsupported shortcut segment: enter"),
        bad("cmd_or_ctrl", "CmdOrCtrl+S", "Unsupported shortcut segment: cmdorctrl"),
        bad("other_modifier_words", "Win+Meta+A", "Unsupported shortcut segment: win"),
        bad("non_ascii_kept_as_is", "Alt+É", "Unsupported shortcut segment: É"),
        bad("first_bad_segment_reported", "ctrl+enter+x", "Unsupported shortcut segment: enter"),
        ok("function_key_then_letter", "ctrl+f5+x", HotkeyKey::KeyX, ctrl),
        bad("bad_segment_before_missing_key", "Shift+Tab", "Unsupported shortcut segment: tab"),
        bad("inner_space_kept", "Ctrl+ F 1 ", "Unsupported shortcut segment: f 1"),
        bad("inner_space_in_named_key", "Ctrl+ Pa use", "Unsupported shortcut segment: pa use"),
        bad("zero_width_space_is_not_white", "Ctrl+4\u200b", "Unsupported shortcut segment: 4\u200b"),
        bad("two_digit_segment", "Ctrl+10", "Unsupported shortcut segment: 10"),
        bad("punctuation", "Ctrl+;", "Unsupported shortcut segment: ;")),
    [](const auto& info) { return std::string(info.param.name); });

// A one-monitor desktop whose grabs succeed or fail on demand.
void give_desktop(testing::FakePlatform& p, bool grabs_work) {
    // Both fakes get the same single rectangle, so the windowing side and the screen side agree on
    // one display.
    p.windows.monitor_list = {{0, 0, 4, 2}};
    p.screen.displays = {{0, 0, 4, 2}};
    // With false, the fake's own capture behaviour stays in place, and
    // AFailingOpenIsDroppedSilently counts on that making the open fail.
    if (grabs_work) {
        p.screen.capture = [](std::size_t, std::int32_t, std::int32_t, std::uint32_t w,
                              std::uint32_t h) -> Result<platform::RgbaImage> {
            // Four bytes per pixel. Widening w before multiplying keeps the product out of 32-bit
            // arithmetic; a 4 by 2 grab needs 32 bytes.
            return platform::RgbaImage{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0x80)};
        };
    }
}

TEST(Shortcut, BindingRegistersTheParsedCombinationOrSaysWhy) {
    testing::FakePlatform p;
    ASSERT_TRUE(bind_capture_shortcut(p.app, "alt+a"));
    ASSERT_EQ(p.hotkeys.bound.size(), 1U);
    EXPECT_EQ(p.hotkeys.bound[0].first, (KeyCombination{HotkeyKey::KeyA, alt}));

    // Parser errors come back word for word, with nothing added by the binding step.
    EXPECT_EQ(bind_capture_shortcut(p.app, "Ctrl+Enter").error(), "Unsupported shortcut segment: enter");
    EXPECT_EQ(bind_capture_shortcut(p.app, "B").error(), needs_modifier);
    // Differs from the first text only in case, so it parses to the combination already held. The
    // refusal comes from that duplicate, as refuse is still false here.
    EXPECT_EQ(bind_capture_shortcut(p.app, "Alt+A").error(), "Unable to register global shortcut.");
    // From here even a free combination such as Print is turned down, with the same message as a
    // duplicate.
    p.hotkeys.refuse = true;
    EXPECT_EQ(bind_capture_shortcut(p.app, "Print").error(), "Unable to register global shortcut.");
    // None of the four failed attempts added an entry or removed the first one.
    EXPECT_EQ(p.hotkeys.bound.size(), 1U);
}

// Keeps the order of registration and drops the handlers, so a test can compare the whole list of
// combinations at once.
std::vector<KeyCombination> bound(const testing::FakeHotkeys& hotkeys) {
    std::vector<KeyCombination> out;
    for (const auto& [combination, handler] : hotkeys.bound) out.push_back(combination);
    return out;
}

const KeyCombination super_shift_s{HotkeyKey::KeyS, super | shift};

TEST(Shortcut, RebindingMovesTheBindingToTheNewCombination) {
    testing::FakePlatform p;
    ASSERT_TRUE(bind_capture_shortcut(p.app, "Super+Shift+S"));
    // The two texts differ but parse to one combination. Simply binding the new text first would
    // be refused as a duplicate, so a rebind to the same keys must succeed and still leave one
    // entry.
    ASSERT_TRUE(rebind_capture_shortcut(p.app, "Super+Shift+S", "shift + SUPER + s"));
    EXPECT_EQ(bound(p.hotkeys), std::vector{super_shift_s});
    ASSERT_TRUE(rebind_capture_shortcut(p.app, "Super+Shift+S", "Alt+K"));
    // Comparing the whole list proves both halves of the move: Alt+K was added and Super+Shift+S
    // released.
    EXPECT_EQ(bound(p.hotkeys), (std::vector{KeyCombination{HotkeyKey::KeyK, alt}}));

    // An old text that never parsed has nothing to release.
    ASSERT_TRUE(rebind_capture_shortcut(p.app, "Ctrl+Enter", "Print"));
    // Only the newest entry is checked. The old text named no combination, so this call was never
    // told about Alt+K, and the test makes no claim about that entry.
    EXPECT_EQ(bound(p.hotkeys).back(), (KeyCombination{HotkeyKey::PrintScreen, 0}));
}

// Each way a new text can be refused; the old combination must stay bound.
struct RefusedChange {
    const char* name;
    const char* next;
    const char* message;
};

class ShortcutRefusedChange : public ::testing::TestWithParam<RefusedChange> {};

TEST_P(ShortcutRefusedChange, KeepsThePreviousCombinationBoundAndWorking) {
    testing::FakePlatform p;
    // Grabs must work because the test ends with a press that has to open the overlay; a failed
    // open would leave no event to count.
    give_desktop(p, true);
    ASSERT_TRUE(bind_capture_shortcut(p.app, "Super+Shift+S"));
    // Matters to the "Ctrl+Alt+F12" case alone, which parses well and fails at registration. The
    // other three texts are rejected by the parser's rules.
    p.hotkeys.taken = {KeyCombination{HotkeyKey::F12, ctrl | alt}};

    const auto changed = rebind_capture_shortcut(p.app, "Super+Shift+S", GetParam().next);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), GetParam().message);
    ASSERT_EQ(bound(p.hotkeys), std::vector{super_shift_s});
    // Being listed is not enough: a rebind could release the old combination and put it back with
    // a dead handler. Pressing it shows the handler still works.
    p.hotkeys.bound.at(0).second(KeyState::Pressed);
    EXPECT_EQ(p.windows.events.size(), 1U) << "the kept combination no longer opens the overlay";
}

// One case fails at registration and three on the text itself. In "Ctrl+" the blank segment after
// the plus is skipped, which leaves a modifier without a key.
INSTANTIATE_TEST_SUITE_P(Shortcut, ShortcutRefusedChange,
                         ::testing::Values(RefusedChange{"taken_by_another_program", "Ctrl+Alt+F12",
                                                         "Unable to register global shortcut."},
                                           RefusedChange{"no_key", "Ctrl+", no_key},
                                           RefusedChange{"unsupported", "Ctrl+Enter",
                                                         "Unsupported shortcut segment: enter"},
                                           RefusedChange{"no_command_modifier", "4", needs_modifier}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Shortcut, TheMainWindowLearnsWhyTheSavedShortcutDoesNotWork) {
    testing::FakePlatform p;
    DesktopSettings settings = default_settings();
    // Plays one start-up with the given saved text and returns what the main window would be told.
    // bind_saved_shortcut succeeds even for a bad text, so the reason can be seen only through
    // get_shortcut_error.
    const auto error_of = [&](const char* shortcut) {
        settings.shortcut = shortcut;
        p.app.state.settings.set(settings);
        // Each round starts with nothing bound. Otherwise the last call could fail as a duplicate
        // of an earlier round instead of through refuse.
        p.hotkeys.bound.clear();
        EXPECT_TRUE(bind_saved_shortcut(p.app));  // start-up goes on whatever happens
        return to_json(get_shortcut_error(p.app).value());
    };
    // A JSON null means there is no error to show.
    EXPECT_EQ(error_of("Ctrl+Shift+4"), nullptr);
    EXPECT_EQ(error_of("4"), needs_modifier);
    EXPECT_EQ(error_of("Ctrl+Enter"), "Unsupported shortcut segment: enter");
    p.hotkeys.refuse = true;
    EXPECT_EQ(error_of("Ctrl+Shift+4"), "Unable to register global shortcut.");

    // Once a combination can be bound, the answer follows.
    p.hotkeys.refuse = false;
    // The old text parses but its binding was just refused, so nothing is bound under it. The
    // rebind must accept that and still register Alt+K.
    ASSERT_TRUE(rebind_capture_shortcut(p.app, "Ctrl+Shift+4", "Alt+K"));
    // The rebind receives only texts, so the test saves the new one itself before asking again.
    settings.shortcut = "Alt+K";
    p.app.state.settings.set(settings);
    EXPECT_EQ(to_json(get_shortcut_error(p.app).value()), nullptr);
}

TEST(Shortcut, APressOpensTheOverlayAndAReleaseDoesNothing) {
    testing::FakePlatform p;
    give_desktop(p, true);
    ASSERT_TRUE(bind_capture_shortcut(p.app, "Ctrl+Shift+4"));
    // A reference into the bound list, valid because nothing is bound or cleared in the rest of
    // the test.
    auto& handler = p.hotkeys.bound.at(0).second;

    handler(KeyState::Pressed);
    ASSERT_EQ(p.windows.events.size(), 1U);
    EXPECT_EQ(p.windows.events[0].first, "capture://started");
    EXPECT_TRUE(p.windows.get("capture").visible);

    // Copied after the press, so the calls made while opening are the baseline and the release
    // must add none.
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
    // No event alone could also mean that the handler did nothing. The recorded screen request
    // below rules that out, so the failure happened and was swallowed.
    EXPECT_TRUE(p.windows.events.empty());
    EXPECT_FALSE(p.screen.requests.empty());  // it did try
    // The shortcut stays bound for the next press.
    EXPECT_EQ(p.hotkeys.bound.size(), 1U);
}

}  // namespace
}  // namespace vorel
