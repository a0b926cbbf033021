#pragma once

#include "platform/hotkeys.hpp"

namespace vorel::linux_backend {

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

}  // namespace vorel::linux_backend
