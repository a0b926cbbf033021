#include "platform/linux/hotkeys/x11_hotkeys.hpp"

// Before Xlib, whose None and Status macros would rewrite gtest's names.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#undef Status

#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/gtk_test_util.hpp"
#include "support/named_cases.hpp"

namespace vorel {
namespace {

using testing::PrintTo;

using linux_backend::X11HotkeyService;
using platform::HotkeyKey;
using platform::KeyCombination;
using platform::KeyState;
using testing::spin_for;
using testing::spin_until;

using namespace std::chrono_literals;

const KeyCombination ctrl_shift_4{HotkeyKey::Digit4, platform::ModControl | platform::ModShift};

// Types keys the way a user does, through the X server.
void xdotool(const std::string& args) {
    ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
}

struct Counter {
    int presses = 0;
    int releases = 0;
    std::function<void(KeyState)> handler() {
        return [this](KeyState s) { ++(s == KeyState::Pressed ? presses : releases); };
    }
};

int g_other_error = 0;
int record_error(Display* /*display*/, XErrorEvent* error) {
    g_other_error = error->error_code;
    return 0;
}

// A second X client of its own, as another program on the desktop is.
class OtherClient {
public:
    OtherClient() : m_display(XOpenDisplay(nullptr)) {}
    ~OtherClient() {
        XUngrabKey(m_display, AnyKey, AnyModifier, DefaultRootWindow(m_display));
        XCloseDisplay(m_display);
    }
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;

    Display* display() { return m_display; }
    KeyCode keycode(KeySym sym) { return XKeysymToKeycode(m_display, sym); }

    // True when the server granted the grab, false on BadAccess.
    bool grab(KeyCode code, unsigned modifiers) {
        g_other_error = 0;
        // Only around this one synchronous call, so GDK's own handler is back
        // before GDK talks to the server again.
        auto* previous = XSetErrorHandler(&record_error);
        XGrabKey(m_display, code, modifiers, DefaultRootWindow(m_display), False, GrabModeAsync,
                 GrabModeAsync);
        XSync(m_display, False);
        XSetErrorHandler(previous);
        return g_other_error == 0;
    }
    void ungrab(KeyCode code, unsigned modifiers) {
        XUngrabKey(m_display, code, modifiers, DefaultRootWindow(m_display));
        XSync(m_display, False);
    }

    unsigned num_lock_mask() {
        const KeyCode num_lock = keycode(XK_Num_Lock);
        XModifierKeymap* map = XGetModifierMapping(m_display);
        unsigned mask = 0;
        for (int i = 0; i < 8 * map->max_keypermod; ++i) {
            if (map->modifiermap[i] == num_lock && num_lock != 0) mask = 1U << (i / map->max_keypermod);
        }
        XFreeModifiermap(map);
        return mask;
    }

    // Bit 0 CapsLock, bit 1 NumLock.
    unsigned lock_leds() {
        unsigned state = 0;
        XkbGetIndicatorState(m_display, XkbUseCoreKbd, &state);
        return state & 3U;
    }

private:
    Display* m_display;
};

// Counts every press of a key code that reaches this program, repeats included,
// before the service sees (and takes) it.
struct RawPresses {
    KeyCode keycode = 0;
    int count = 0;
    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer self) {
        auto* raw = static_cast<RawPresses*>(self);
        const auto* event = static_cast<XEvent*>(xevent);
        if (event->type == KeyPress && event->xkey.keycode == raw->keycode) ++raw->count;
        return GDK_FILTER_CONTINUE;
    }
};

class X11Hotkeys : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

    void SetUp() override {
        m_raw.keycode = m_other.keycode(XK_4);
        gdk_window_add_filter(nullptr, &RawPresses::filter, &m_raw);
        auto created = X11HotkeyService::create();
        ASSERT_TRUE(created) << created.error();
        m_service = std::move(created).value();
    }

    void TearDown() override {
        m_service.reset();
        gdk_window_remove_filter(nullptr, &RawPresses::filter, &m_raw);
        // Leave the lock keys as the next test expects them: off.
        if (m_other.lock_leds() & 1U) xdotool("key Caps_Lock");
        if (m_other.lock_leds() & 2U) xdotool("key Num_Lock");
        spin_for(50ms);
    }

    // Presses keys and waits until the program has seen whatever they cause.
    void press(const std::string& keys) {
        xdotool("key " + keys);
        spin_for(150ms);
    }

    OtherClient m_other;
    RawPresses m_raw;
    std::unique_ptr<X11HotkeyService> m_service;
};

struct LockCase {
    const char* name;
    unsigned leds;  // bit 0 CapsLock, bit 1 NumLock
};

class X11HotkeysLocks : public X11Hotkeys, public ::testing::WithParamInterface<LockCase> {};

TEST_P(X11HotkeysLocks, EachPressCallsTheHandlerOnceWhateverTheLockKeys) {
    if (GetParam().leds & 1U) xdotool("key Caps_Lock");
    if (GetParam().leds & 2U) xdotool("key Num_Lock");
    ASSERT_EQ(m_other.lock_leds(), GetParam().leds);

    Counter counter;
    ASSERT_TRUE(m_service->register_combination(ctrl_shift_4, counter.handler()));
    xdotool("key ctrl+shift+4");
    ASSERT_TRUE(spin_until([&] { return counter.releases == 1; }, 5s));
    xdotool("key ctrl+shift+4");
    ASSERT_TRUE(spin_until([&] { return counter.releases == 2; }, 5s));
    EXPECT_EQ(counter.presses, 2);

    // The modifiers are part of the combination.
    press("ctrl+4 shift+4 4 ctrl+alt+shift+4");
    EXPECT_EQ(counter.presses, 2);
}

INSTANTIATE_TEST_SUITE_P(X11Hotkeys, X11HotkeysLocks,
                         ::testing::Values(LockCase{"no_locks", 0}, LockCase{"caps_lock", 1},
                                           LockCase{"num_lock", 2}, LockCase{"both_locks", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(X11Hotkeys, HoldingTheCombinationGivesOnePressAndOneRelease) {
    Counter counter;
    ASSERT_TRUE(m_service->register_combination(ctrl_shift_4, counter.handler()));
    xdotool("keydown ctrl+shift+4");
    spin_for(1000ms);  // longer than the server's auto-repeat delay
    // Pressing a key that is down already is what auto-repeat sends, too.
    xdotool("keydown 4");
    xdotool("keydown 4");
    spin_for(150ms);
    xdotool("keyup 4");
    xdotool("keyup ctrl+shift");
    ASSERT_TRUE(spin_until([&] { return counter.releases == 1; }, 5s));
    spin_for(100ms);
    EXPECT_GE(m_raw.count, 3) << "the repeated presses never reached the program";
    EXPECT_EQ(counter.presses, 1);
    EXPECT_EQ(counter.releases, 1);

    // And the next real press counts again.
    xdotool("key ctrl+shift+4");
    ASSERT_TRUE(spin_until([&] { return counter.presses == 2; }, 5s));
}

TEST_F(X11Hotkeys, TheHandlerCanTakeTheKeyboardWhileTheKeyIsStillDown) {
    // What the overlay does on a press: show a window and grab the keyboard.
    // The key is still down then; its release goes to that window.
    GtkWidget* popup = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_resize(GTK_WINDOW(popup), 50, 50);
    gtk_widget_realize(popup);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    Counter counter;
    GdkGrabStatus grabbed = GDK_GRAB_FAILED;
    auto counting = counter.handler();
    ASSERT_TRUE(m_service->register_combination(ctrl_shift_4, [&](KeyState state) {
        counting(state);
        if (state != KeyState::Pressed) return;
        grabbed = gdk_seat_grab(
            seat, gtk_widget_get_window(popup), GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr, nullptr,
            [](GdkSeat*, GdkWindow* window, gpointer) { gdk_window_show(window); }, nullptr);
    }));

    xdotool("keydown ctrl+shift+4");
    ASSERT_TRUE(spin_until([&] { return counter.presses == 1; }, 5s));
    ASSERT_EQ(grabbed, GDK_GRAB_SUCCESS);
    spin_for(100ms);  // the grab is in place before the key comes up
    xdotool("keyup 4");
    xdotool("keyup ctrl+shift");
    EXPECT_TRUE(spin_until([&] { return counter.releases == 1; }, 2s));

    gdk_seat_ungrab(seat);
    gtk_widget_destroy(popup);
    xdotool("key ctrl+shift+4");
    EXPECT_TRUE(spin_until([&] { return counter.presses == 2; }, 5s))
        << "the second press was taken for a repeat";
}

TEST_F(X11Hotkeys, AfterUnregisterTheOldCombinationIsDeadAndTheNewOneWorks) {
    Counter old_handler;
    Counter new_handler;
    const KeyCombination ctrl_shift_5{HotkeyKey::Digit5, platform::ModControl | platform::ModShift};
    ASSERT_TRUE(m_service->register_combination(ctrl_shift_4, old_handler.handler()));
    EXPECT_FALSE(m_service->register_combination(ctrl_shift_4, new_handler.handler()));

    ASSERT_TRUE(m_service->unregister_combination(ctrl_shift_4));
    EXPECT_FALSE(m_service->unregister_combination(ctrl_shift_4));
    ASSERT_TRUE(m_service->register_combination(ctrl_shift_5, new_handler.handler()));
    press("ctrl+shift+4");
    xdotool("key ctrl+shift+5");
    ASSERT_TRUE(spin_until([&] { return new_handler.presses == 1; }, 5s));
    EXPECT_EQ(old_handler.presses, 0);

    // The released combination is free again, for this program and for others.
    ASSERT_TRUE(m_other.grab(m_other.keycode(XK_4), ControlMask | ShiftMask));
    m_other.ungrab(m_other.keycode(XK_4), ControlMask | ShiftMask);
    ASSERT_TRUE(m_service->register_combination(ctrl_shift_4, old_handler.handler()));
    xdotool("key ctrl+shift+4");
    ASSERT_TRUE(spin_until([&] { return old_handler.presses == 1; }, 5s));
}

TEST_F(X11Hotkeys, SuperAndAltUseTheModifiersTheKeyboardMapGivesThem) {
    Counter counter;
    const KeyCombination combination{HotkeyKey::KeyK, platform::ModSuper | platform::ModAlt};
    ASSERT_TRUE(m_service->register_combination(combination, counter.handler()));
    xdotool("key super+alt+k");
    ASSERT_TRUE(spin_until([&] { return counter.presses == 1; }, 5s));
    press("alt+k super+k");
    EXPECT_EQ(counter.presses, 1);
}

TEST_F(X11Hotkeys, ACombinationAnotherClientHoldsFailsAndLeavesNothingGrabbed) {
    const KeyCode six = m_other.keycode(XK_6);
    const unsigned combo = ControlMask | ShiftMask;
    const unsigned num_lock = m_other.num_lock_mask();
    ASSERT_NE(num_lock, 0U);
    // The other client holds only the NumLock variant, so the service's first
    // variants succeed before one is refused.
    ASSERT_TRUE(m_other.grab(six, combo | num_lock));

    Counter counter;
    const KeyCombination ctrl_shift_6{HotkeyKey::Digit6, platform::ModControl | platform::ModShift};
    EXPECT_FALSE(m_service->register_combination(ctrl_shift_6, counter.handler()));

    // Nothing half-grabbed: every other variant is free for the other client.
    for (const unsigned locks : {0U, static_cast<unsigned>(LockMask), num_lock | LockMask}) {
        EXPECT_TRUE(m_other.grab(six, combo | locks)) << "variant " << locks << " still held";
        m_other.ungrab(six, combo | locks);
    }
    // Once the other client lets go, the same registration goes through.
    m_other.ungrab(six, combo | num_lock);
    ASSERT_TRUE(m_service->register_combination(ctrl_shift_6, counter.handler()));
    xdotool("key ctrl+shift+6");
    ASSERT_TRUE(spin_until([&] { return counter.presses == 1; }, 5s));
}

struct NamedKeyCase {
    const char* name;
    KeyCombination combination;
    const char* keys;   // as xdotool names them
    const char* other;  // the same key with other modifiers: not ours
};

class X11HotkeysNamedKeys : public X11Hotkeys, public ::testing::WithParamInterface<NamedKeyCase> {};

TEST_P(X11HotkeysNamedKeys, APressOfTheKeyReachesTheHandler) {
    Counter counter;
    ASSERT_TRUE(m_service->register_combination(GetParam().combination, counter.handler()));
    EXPECT_TRUE(m_service->is_active(GetParam().combination));
    press(GetParam().other);
    EXPECT_EQ(counter.presses, 0);
    xdotool(std::string("key ") + GetParam().keys);
    ASSERT_TRUE(spin_until([&] { return counter.releases == 1; }, 5s));
    EXPECT_EQ(counter.presses, 1);
    ASSERT_TRUE(m_service->unregister_combination(GetParam().combination));
    EXPECT_FALSE(m_service->is_active(GetParam().combination));
}

constexpr unsigned ctrl = platform::ModControl;
constexpr unsigned alt = platform::ModAlt;

INSTANTIATE_TEST_SUITE_P(
    X11Hotkeys, X11HotkeysNamedKeys,
    ::testing::Values(
        NamedKeyCase{"print_alone", {HotkeyKey::PrintScreen, 0}, "Print", "ctrl+Print"},
        NamedKeyCase{"shift_print", {HotkeyKey::PrintScreen, platform::ModShift}, "shift+Print", "Print"},
        NamedKeyCase{"f1", {HotkeyKey::F1, 0}, "F1", "alt+F1"},
        // Ctrl+Alt+F12 switches consoles in the server's keymap, so not that one.
        NamedKeyCase{
            "ctrl_shift_f12", {HotkeyKey::F12, ctrl | platform::ModShift}, "ctrl+shift+F12", "ctrl+F12"},
        NamedKeyCase{"f11", {HotkeyKey::F11, alt}, "alt+F11", "F11"},
        NamedKeyCase{"pause", {HotkeyKey::Pause, 0}, "Pause", "shift+Pause"},
        NamedKeyCase{"insert", {HotkeyKey::Insert, ctrl}, "ctrl+Insert", "Insert"},
        NamedKeyCase{"space", {HotkeyKey::Space, ctrl}, "ctrl+space", "space"},
        NamedKeyCase{"up", {HotkeyKey::ArrowUp, alt}, "alt+Up", "Up"},
        NamedKeyCase{"down", {HotkeyKey::ArrowDown, alt}, "alt+Down", "Down"},
        NamedKeyCase{"left", {HotkeyKey::ArrowLeft, ctrl}, "ctrl+Left", "alt+Left"},
        NamedKeyCase{"right", {HotkeyKey::ArrowRight, ctrl}, "ctrl+Right", "Right"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(X11Hotkeys, AKeyTheLayoutLacksIsRefused) {
    // The server's default keymap stops at F12.
    if (m_other.keycode(XK_F24) != 0) GTEST_SKIP() << "this keymap has F24";
    const KeyCombination ctrl_f24{HotkeyKey::F24, ctrl};
    Counter counter;
    EXPECT_FALSE(m_service->register_combination(ctrl_f24, counter.handler()));
    EXPECT_FALSE(m_service->is_active(ctrl_f24));
}

TEST_F(X11Hotkeys, ACombinationAnotherClientHoldsIsNotActive) {
    const KeyCode print = m_other.keycode(XK_Print);
    ASSERT_NE(print, 0);
    ASSERT_TRUE(m_other.grab(print, 0));
    const KeyCombination print_alone{HotkeyKey::PrintScreen, 0};
    Counter counter;
    EXPECT_FALSE(m_service->register_combination(print_alone, counter.handler()));
    EXPECT_FALSE(m_service->is_active(print_alone));
    m_other.ungrab(print, 0);
}

TEST_F(X11Hotkeys, TheGrabFollowsTheKeyWhenTheKeyboardMappingChanges) {
    Display* other = m_other.display();
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(other, &min_code, &max_code);
    const KeyCode old_code = m_other.keycode(XK_4);
    // A key code that carries no symbol, to move "4" onto.
    KeyCode free_code = 0;
    for (int code = max_code; code >= min_code && free_code == 0; --code) {
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(other, static_cast<KeyCode>(code), 1, &per);
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && syms[i] == NoSymbol;
        XFree(syms);
        if (empty) free_code = static_cast<KeyCode>(code);
    }
    ASSERT_NE(free_code, 0);

    Counter counter;
    ASSERT_TRUE(m_service->register_combination(ctrl_shift_4, counter.handler()));

    int per = 0;
    KeySym* original = XGetKeyboardMapping(other, old_code, 1, &per);
    std::vector<KeySym> blank(static_cast<std::size_t>(per), NoSymbol);
    XChangeKeyboardMapping(other, free_code, per, original, 1);
    XChangeKeyboardMapping(other, old_code, per, blank.data(), 1);
    XSync(other, False);
    spin_for(300ms);
    ASSERT_EQ(m_other.keycode(XK_4), free_code);

    xdotool("key ctrl+shift+4");  // xdotool looks "4" up afresh: the new key code
    const bool pressed = spin_until([&] { return counter.presses == 1; }, 5s);

    XChangeKeyboardMapping(other, old_code, per, original, 1);
    XChangeKeyboardMapping(other, free_code, per, blank.data(), 1);
    XSync(other, False);
    XFree(original);
    spin_for(300ms);
    EXPECT_TRUE(pressed) << "the grab stayed on the old key code";

    // And back on the old key once the mapping is restored.
    xdotool("key ctrl+shift+4");
    EXPECT_TRUE(spin_until([&] { return counter.presses == 2; }, 5s));
}

}  // namespace
}  // namespace vorel
