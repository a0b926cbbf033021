#pragma once

#include <gdk/gdk.h>

#include <memory>
#include <string>

#include "platform/hotkeys.hpp"

namespace vorel::linux_backend {

inline constexpr const char* bind_in_desktop_message =
    "This desktop does not let programs bind global shortcuts: bind \"vorel-uploader --capture\" to a key "
    "in the desktop's keyboard settings.";

// Global shortcuts on Wayland, where no client can grab keys for the whole
// desktop. Without the desktop's GlobalShortcuts portal nothing can be
// registered, and the reason tells the user to bind the program's --capture
// command in the desktop's own keyboard settings.
class WaylandHotkeyService final : public platform::HotkeyService {
public:
    Status register_combination(const platform::KeyCombination& combination,
                                std::function<void(platform::KeyState)> handler) override;
    Status unregister_combination(const platform::KeyCombination& combination) override;
    [[nodiscard]] bool is_active(const platform::KeyCombination& combination) const override;
    [[nodiscard]] std::optional<std::string> unavailable_reason() const override;
};

// Global shortcuts on a Wayland display: through the desktop's GlobalShortcuts
// portal where it has one, the shortcut named by the description there;
// WaylandHotkeyService where it has not.
std::unique_ptr<platform::HotkeyService> make_wayland_hotkeys(GdkDisplay* display, std::string description);

}  // namespace vorel::linux_backend
