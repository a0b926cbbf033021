#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/window_system.hpp"

namespace vorel::windows_backend {

// The capture overlay's window: a borderless topmost popup over the whole
// virtual screen that paints a still picture (the grabbed desktop) one pixel
// per physical pixel from its top-left corner, so that the desktop looks
// frozen the moment it shows. Lives on the UI thread.
class Win32Overlay {
public:
    static Result<std::unique_ptr<Win32Overlay>> create();
    ~Win32Overlay();
    Win32Overlay(const Win32Overlay&) = delete;
    Win32Overlay& operator=(const Win32Overlay&) = delete;

    // The pixels are copied; what the picture does not cover is painted black.
    void set_backdrop(const platform::PixelRows& pixels);
    // Covers the virtual screen as it is now, above every other window.
    Status show();
    void hide();
    [[nodiscard]] bool is_visible() const;

private:
    explicit Win32Overlay(HWND window);
    void paint();

    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    HWND m_window;
    std::vector<std::uint8_t> m_bgra;  // the picture as a top-down DIB wants it
    std::uint32_t m_width = 0;
    std::uint32_t m_height = 0;
};

}  // namespace vorel::windows_backend
