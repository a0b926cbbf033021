/*
 * Picks the global shortcut service for a Wayland display: the portal's when it can be created,
 * otherwise one that refuses each registration with a message for the user. The portal service
 * also gets a callback that searches the display's keymap for the symbol Shift gives a digit key.
 */
#include "platform/linux/hotkeys/wayland_hotkeys.hpp"

#include "platform/linux/hotkeys/portal_global_shortcuts.hpp"

namespace vorel::linux_backend {
namespace {

// The key name Shift gives the digit's key in the keyboard's first layout.
std::string shifted_digit_name(GdkDisplay* display, int digit) {
    GdkKeymap* keymap = gdk_keymap_get_for_display(display);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    std::string name;
    if (keymap == nullptr || !gdk_keymap_get_entries_for_keyval(keymap, GDK_KEY_0 + digit, &keys, &count))
        return name;
    for (gint i = 0; i < count && name.empty(); ++i) {
        // Only a key that types the digit without Shift in the first layout counts. Where digits
        // themselves need Shift no key passes, and the name stays empty.
        if (keys[i].group != 0 || keys[i].level != 0) continue;
        guint shifted = 0;
        if (gdk_keymap_translate_keyboard_state(keymap, keys[i].keycode, GDK_SHIFT_MASK, 0, &shifted, nullptr,
                                                nullptr, nullptr) &&
            shifted != GDK_KEY_0 + static_cast<guint>(digit)) {
            if (const gchar* found = gdk_keyval_name(shifted)) name = found;
        }
    }
    // GDK allocates the array of entries for the caller to free.
    g_free(keys);
    return name;
}

}  // namespace

std::unique_ptr<platform::HotkeyService> make_wayland_hotkeys(GdkDisplay* display, std::string description) {
    // The callback holds the bare display pointer, so the display must outlive the service.
    auto portal = PortalHotkeyService::create(
        std::move(description), [display](int digit) { return shifted_digit_name(display, digit); });
    if (portal) return portal;
    return std::make_unique<WaylandHotkeyService>();
}

Status WaylandHotkeyService::register_combination(const platform::KeyCombination& /*combination*/,
                                                  std::function<void(platform::KeyState)> /*handler*/) {
    return fail(bind_in_desktop_message);
}

// Succeeds, as nothing can have been registered.
Status WaylandHotkeyService::unregister_combination(const platform::KeyCombination& /*combination*/) {
    return {};
}

bool WaylandHotkeyService::is_active(const platform::KeyCombination& /*combination*/) const {
    return false;
}

std::optional<std::string> WaylandHotkeyService::unavailable_reason() const {
    return bind_in_desktop_message;
}

}  // namespace vorel::linux_backend
