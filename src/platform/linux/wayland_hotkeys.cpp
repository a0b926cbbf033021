/*
 * Refuses hotkey registration with one fixed message, which unavailable_reason() also returns, so
 * a caller can ask for it before trying.
 */
#include "platform/linux/wayland_hotkeys.hpp"

namespace vorel::linux_backend {
namespace {

constexpr const char* bind_in_desktop_message =
    "This desktop does not let programs bind global shortcuts: bind \"vorel-uploader --capture\" to a key "
    "in the desktop's keyboard settings.";

}  // namespace

Status WaylandHotkeyService::register_combination(const platform::KeyCombination& /*combination*/,
                                                  std::function<void(platform::KeyState)> /*handler*/) {
    // The handler is dropped here and never called.
    return fail(bind_in_desktop_message);
}

Status WaylandHotkeyService::unregister_combination(const platform::KeyCombination& /*combination*/) {
    // Nothing can have been registered, so there is nothing to undo and any combination succeeds.
    return {};
}

bool WaylandHotkeyService::is_active(const platform::KeyCombination& /*combination*/) const {
    return false;
}

std::optional<std::string> WaylandHotkeyService::unavailable_reason() const {
    return bind_in_desktop_message;
}

}  // namespace vorel::linux_backend
