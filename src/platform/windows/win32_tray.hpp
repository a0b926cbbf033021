#pragma once

#include <windows.h>

#include <optional>

#include "core/app_icon.hpp"
#include "platform/tray.hpp"

namespace vorel::windows_backend {

// The notification-area icon through Shell_NotifyIcon, its menu through
// TrackPopupMenu; both report to a hidden window of the UI thread, whose
// message loop calls the handlers. The icon is put back when the taskbar
// restarts.
class Win32Tray final : public platform::TrayService {
public:
    explicit Win32Tray(std::optional<IconImage> image = default_window_icon());
    ~Win32Tray() override;
    Win32Tray(const Win32Tray&) = delete;
    Win32Tray& operator=(const Win32Tray&) = delete;

    Status create(std::vector<platform::TrayMenuItem> menu, platform::TrayHandlers handlers) override;

private:
    bool add_icon();
    void show_menu();

    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    std::optional<IconImage> m_image;
    HICON m_icon = nullptr;
    HWND m_window = nullptr;
    UINT m_taskbar_created = 0;
    std::vector<platform::TrayMenuItem> m_menu;
    platform::TrayHandlers m_handlers;
};

}  // namespace vorel::windows_backend
