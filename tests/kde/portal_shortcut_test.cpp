// The global shortcut through the desktop portal's GlobalShortcuts interface
// on a real KDE Plasma compositor: headless KWin, xdg-desktop-portal-kde and
// KWin's kglobalaccel. Keys are pressed through KWin's fake input (kwin-keys);
// what KWin bound is read from kglobalaccel. Runs inside
// scripts/wayland-session --compositor kwin.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/glib/gdk_monitors.hpp"
#include "platform/linux/hotkeys/wayland_hotkeys.hpp"
#include "support/gtk_test_util.hpp"

namespace vorel {
namespace {

using namespace linux_backend;
using platform::KeyCombination;
using platform::KeyState;

// Given to the hotkey service in SetUp and looked for by keys_in_use, so both must use this same
// text.
constexpr const char* description = "Vorel test shortcut";

// Qt's key codes, as kglobalaccel stores them.
constexpr int qt_shift = 0x02000000;
// The modifiers are single high bits, joined with the key by bitwise or into one number: Ctrl with
// '$' is 0x04000024.
constexpr int qt_ctrl = 0x04000000;
constexpr int qt_alt = 0x08000000;
constexpr int qt_f5 = 0x01000034;

// Waits for the helper to exit, so its key events have been sent when this returns. A failed
// assertion here leaves this function but not the calling test, which goes on with the failure
// recorded.
void press(const std::string& keys) {
    const std::string command = std::string(VOREL_KWIN_KEYS) + " " + keys;
    gint status = 0;
    ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr));
    ASSERT_EQ(status, 0) << command;
}

// The caller owns the reply and must unref it. No error is collected, so a failed call or one that
// takes longer than five seconds gives null, which the callers check for.
GVariant* kglobalaccel_call(const char* path, const char* interface, const char* method) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.kde.kglobalaccel", path, interface, method, nullptr, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    return reply;
}

// The keys of every shortcut with our description in the components
// kglobalaccel has in use now.
std::vector<int> keys_in_use() {
    std::vector<int> keys;
    GVariant* components = kglobalaccel_call("/kglobalaccel", "org.kde.KGlobalAccel", "allComponents");
    if (components == nullptr) return keys;
    GVariantIter* paths = nullptr;
    g_variant_get(components, "(ao)", &paths);
    const gchar* path = nullptr;
    // "&o" lends the path from components without copying it, so components is released after the
    // loop is done.
    while (g_variant_iter_next(paths, "&o", &path)) {
        GVariant* active = kglobalaccel_call(path, "org.kde.kglobalaccel.Component", "isActive");
        gboolean is_active = FALSE;
        if (active != nullptr) {
            g_variant_get(active, "(b)", &is_active);
            g_variant_unref(active);
        }
        // is_active starts as FALSE, so a component whose isActive call failed is left out just
        // like an inactive one.
        if (!is_active) continue;
        GVariant* infos = kglobalaccel_call(path, "org.kde.kglobalaccel.Component", "allShortcutInfos");
        if (infos == nullptr) continue;
        GVariantIter* list = nullptr;
        g_variant_get(infos, "(a(ssssssaiai))", &list);
        const gchar* friendly = nullptr;
        GVariantIter* shortcut_keys = nullptr;
        // The null arguments skip columns: the second string and the first array of numbers are
        // read. The string is borrowed from infos, while the iterator for the keys is new for each
        // row and has to be freed.
        while (g_variant_iter_next(list, "(&s&s&s&s&s&saiai)", nullptr, &friendly, nullptr, nullptr, nullptr,
                                   nullptr, &shortcut_keys, nullptr)) {
            gint32 key = 0;
            while (g_variant_iter_next(shortcut_keys, "i", &key)) {
                // Every key of a matching shortcut is added, so comparing the result with a
                // one-element vector also shows that no second binding is left over.
                if (g_strcmp0(friendly, description) == 0) keys.push_back(key);
            }
            g_variant_iter_free(shortcut_keys);
        }
        g_variant_iter_free(list);
        g_variant_unref(infos);
    }
    g_variant_iter_free(paths);
    g_variant_unref(components);
    return keys;
}

class KwinShortcut : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }

    void SetUp() override {
        if (!testing::in_compositor_session("kwin")) {
            GTEST_SKIP() << "runs in scripts/wayland-session --compositor kwin";
        }
        // Made anew for each test. Outside a KWin session the skip above returns before this, and
        // the test body is not run.
        m_hotkeys = make_wayland_hotkeys(gdk_display_get_default(), description);
    }

    std::function<void(KeyState)> recorder() {
        return [this](KeyState state) { m_states.push_back(state); };
    }

    // Presses keys and waits for what reaches the handler.
    std::vector<KeyState> states_after(const std::string& keys) {
        // Drops what earlier presses left behind, so that the result belongs to this press alone.
        m_states.clear();
        press(keys);
        // Two states are one full press and release. When nothing is expected this runs to its
        // two-second limit; the outcome is not checked here because the callers compare the
        // returned states.
        testing::spin_until([&] { return m_states.size() >= 2; }, std::chrono::seconds(2));
        // Anything more would come right behind.
        testing::spin_for(std::chrono::milliseconds(300));
        return m_states;
    }

    std::unique_ptr<platform::HotkeyService> m_hotkeys;
    std::vector<KeyState> m_states;
};

const std::vector<KeyState> press_then_release{KeyState::Pressed, KeyState::Released};

TEST_F(KwinShortcut, APressReachesTheHandlerAsPressThenRelease) {
    ASSERT_FALSE(m_hotkeys->unavailable_reason()) << *m_hotkeys->unavailable_reason();
    // Shift with a digit: the desktop matches the symbol the keys type.
    const KeyCombination combination{platform::HotkeyKey::Digit4, platform::ModControl | platform::ModShift};
    ASSERT_TRUE(m_hotkeys->register_combination(combination, recorder()));
    EXPECT_TRUE(m_hotkeys->is_active(combination));
    // Shift is not in the stored number: it is used up in typing '$' from the 4 key, so the Shift
    // bit would make this comparison fail.
    EXPECT_EQ(keys_in_use(), std::vector<int>{qt_ctrl | '$'});

    EXPECT_EQ(states_after("ctrl+shift+4"), press_then_release);
    // The same key without Shift types another symbol and must not reach the handler. The full
    // combination is then pressed again to show that the shortcut still works.
    EXPECT_EQ(states_after("ctrl+4"), std::vector<KeyState>{});
    EXPECT_EQ(states_after("ctrl+shift+4"), press_then_release);
}

TEST_F(KwinShortcut, ASavedChangeMovesTheShortcutAndBack) {
    const KeyCombination first{platform::HotkeyKey::KeyK, platform::ModAlt | platform::ModShift};
    const KeyCombination second{platform::HotkeyKey::F5, platform::ModControl | platform::ModShift};
    ASSERT_TRUE(m_hotkeys->register_combination(first, recorder()));
    // With a letter the Shift bit stays, unlike with a digit: Alt, Shift and 'K' (0x4B) make
    // 0x0A00004B.
    EXPECT_EQ(keys_in_use(), std::vector<int>{qt_alt | qt_shift | 'K'});

    // As the settings do on a save: the old one goes, the new one comes.
    ASSERT_TRUE(m_hotkeys->unregister_combination(first));
    EXPECT_FALSE(m_hotkeys->is_active(first));
    ASSERT_TRUE(m_hotkeys->register_combination(second, recorder()));
    // Ctrl, Shift and F5 make 0x07000034. Being the sole entry, it also shows that the first
    // combination's key is gone.
    EXPECT_EQ(keys_in_use(), std::vector<int>{qt_ctrl | qt_shift | qt_f5});
    // The stored keys are not the whole proof: the old combination is pressed too and must stay
    // silent before the new one is tried.
    EXPECT_EQ(states_after("alt+shift+k"), std::vector<KeyState>{});
    EXPECT_EQ(states_after("ctrl+shift+f5"), press_then_release);

    // A desktop that keeps what it bound before gives the first one its key again.
    ASSERT_TRUE(m_hotkeys->unregister_combination(second));
    ASSERT_TRUE(m_hotkeys->register_combination(first, recorder()));
    EXPECT_EQ(keys_in_use(), std::vector<int>{qt_alt | qt_shift | 'K'});
    EXPECT_EQ(states_after("ctrl+shift+f5"), std::vector<KeyState>{});
    EXPECT_EQ(states_after("alt+shift+k"), press_then_release);
}

TEST_F(KwinShortcut, ACombinationIsBoundOnceAndNoLongerFiresOnceUnregistered) {
    // No modifiers at all: a bare key has to work as a combination as well.
    const KeyCombination combination{platform::HotkeyKey::PrintScreen, 0};
    ASSERT_TRUE(m_hotkeys->register_combination(combination, recorder()));
    // A second registration is refused while the first stands. The single press and release that
    // follow show that the refused handler was not added beside the first.
    EXPECT_FALSE(m_hotkeys->register_combination(combination, recorder()));
    EXPECT_EQ(states_after("print"), press_then_release);
    ASSERT_TRUE(m_hotkeys->unregister_combination(combination));
    // Nothing is registered any more, so the repeat reports failure instead of passing silently.
    EXPECT_FALSE(m_hotkeys->unregister_combination(combination));
    EXPECT_EQ(states_after("print"), std::vector<KeyState>{});
}

}  // namespace
}  // namespace vorel
