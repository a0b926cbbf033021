#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/hotkeys.hpp"

namespace vorel::windows_backend {

// Global shortcuts through RegisterHotKey on a message-only window of the UI
// thread; handlers run from that thread's message loop. Windows tells only of
// presses, so from a press until its key comes up a low-level keyboard hook
// watches for the release. One service per thread.
class Win32HotkeyService final : public platform::HotkeyService {
public:
    static Result<std::unique_ptr<Win32HotkeyService>> create();
    ~Win32HotkeyService() override;
    Win32HotkeyService(const Win32HotkeyService&) = delete;
    Win32HotkeyService& operator=(const Win32HotkeyService&) = delete;

    // Fails when the combination is registered here already or another
    // program holds it.
    Status register_combination(const platform::KeyCombination& combination,
                                std::function<void(platform::KeyState)> handler) override;
    Status unregister_combination(const platform::KeyCombination& combination) override;
    [[nodiscard]] bool is_active(const platform::KeyCombination& combination) const override;

private:
    struct Binding {
        platform::KeyCombination combination;
        std::function<void(platform::KeyState)> handler;
        int id = 0;
        UINT virtual_key = 0;
        bool held = false;  // from a press until its key is up; repeats are dropped
    };

    explicit Win32HotkeyService(HWND window);

    void on_pressed(int id);
    void on_key_up(UINT virtual_key);
    void update_hook();

    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    static LRESULT CALLBACK keyboard_hook(int code, WPARAM wparam, LPARAM lparam);

    HWND m_window;
    HHOOK m_hook = nullptr;
    std::vector<Binding> m_bindings;
    int m_next_id = 1;
};

}  // namespace vorel::windows_backend
