// The global shortcut on sway, whose portal backend has no GlobalShortcuts:
// nothing is bound, and the reason tells the user to bind the program's
// --capture command in the desktop's settings. Also run with KDE's backend
// installed beside it (wayland-session --portal kde), where xdg-desktop-portal
// lists the interface but makes no session on sway.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <string>

#include "platform/linux/glib/gdk_monitors.hpp"
#include "platform/linux/hotkeys/wayland_hotkeys.hpp"

namespace vorel {
namespace {

using namespace linux_backend;

TEST(WaylandShortcut, WithoutTheDesktopsPortalTheUserIsToldToBindTheCommand) {
    gtk_init(nullptr, nullptr);
    if (display_kind(gdk_display_get_default()) != DisplayKind::Wayland)
        GTEST_SKIP() << "not a Wayland session";
    auto hotkeys = make_wayland_hotkeys(gdk_display_get_default(), "Vorel test shortcut");
    const platform::KeyCombination combination{platform::HotkeyKey::Digit4,
                                               platform::ModControl | platform::ModShift};
    bool called = false;
    const auto bound = hotkeys->register_combination(combination, [&](platform::KeyState) { called = true; });
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), bind_in_desktop_message);
    EXPECT_FALSE(hotkeys->is_active(combination));
    ASSERT_TRUE(hotkeys->unavailable_reason());
    EXPECT_NE(hotkeys->unavailable_reason()->find("vorel-uploader --capture"), std::string::npos);
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vorel
