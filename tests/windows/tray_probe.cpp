// The tray backend as the program uses it, for a test outside Wine to click:
// prints "left" for a left click and "item ID" for a menu item, one line each,
// and ends after the item "quit" (or after a minute).
#include <windows.h>

#include <cstdio>

#include "platform/windows/win32_tray.hpp"

int main() {
    vorel::windows_backend::Win32Tray tray;
    vorel::platform::TrayHandlers handlers;
    handlers.on_left_click = [] {
        std::printf("left\n");
        std::fflush(stdout);
    };
    handlers.on_menu_item = [](const std::string& id) {
        std::printf("item %s\n", id.c_str());
        std::fflush(stdout);
        if (id == "quit") PostQuitMessage(0);
    };
    if (auto created = tray.create(
            {{"show_settings", "Settings"}, {"start_capture", "Capture"}, {"quit", "Quit"}}, handlers);
        !created) {
        std::fprintf(stderr, "%s\n", created.error().c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    SetTimer(nullptr, 0, 60000, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_TIMER && message.hwnd == nullptr) break;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
