/*
 * Shows a still picture in a popup stretched over all monitors. The backdrop is converted once
 * into a buffer that GDI can draw directly, and each WM_PAINT draws from that buffer, so the
 * caller's pixels are not needed afterwards. The window finds its object through a pointer in its
 * user data, set after creation and cleared before destruction. Set the backdrop before showing
 * the window, or the first frame is black or holds the previous picture.
 */
#include "platform/windows/win32_overlay.hpp"

#include "platform/windows/physical_pixels.hpp"

namespace vorel::windows_backend {
namespace {

constexpr const wchar_t* window_class = L"VorelOverlay";

}  // namespace

Result<std::unique_ptr<Win32Overlay>> Win32Overlay::create() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &Win32Overlay::window_procedure;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_CROSS);
    wc.lpszClassName = window_class;
    // The class outlives any one overlay, so finding it registered already is no failure.
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return fail("Unable to create the overlay window.");
    }
    const PhysicalPixels physical;
    // A tool window keeps it off the taskbar and the Alt+Tab list.
    HWND window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, window_class, L"", WS_POPUP, 0, 0, 1, 1,
                                  nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return fail("Unable to create the overlay window.");
    std::unique_ptr<Win32Overlay> overlay(new Win32Overlay(window));
    // Messages sent while CreateWindowExW runs arrive before this pointer is set; window_procedure
    // sees null and leaves them to the default handling.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(overlay.get()));
    return overlay;
}

Win32Overlay::Win32Overlay(HWND window) : m_window(window) {}

Win32Overlay::~Win32Overlay() {
    // DestroyWindow sends further messages, and clearing the pointer first keeps them from
    // reaching an object that is being destroyed.
    SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
    DestroyWindow(m_window);
}

void Win32Overlay::set_backdrop(const platform::PixelRows& pixels) {
    m_width = pixels.width;
    m_height = pixels.height;
    m_bgra.resize(std::size_t{m_width} * m_height * 4);
    for (std::uint32_t row = 0; row < m_height; ++row) {
        // Source rows start stride bytes apart, while rows in m_bgra follow each other without
        // gaps. Four bytes per pixel already give the 4-byte row alignment a DIB needs.
        const std::uint8_t* from = pixels.first + std::size_t{row} * pixels.stride;
        std::uint8_t* to = m_bgra.data() + std::size_t{row} * m_width * 4;
        for (std::uint32_t column = 0; column < m_width; ++column, from += 4, to += 4) {
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
            to[3] = 0;
        }
    }
    // Only marks the window for repainting; WM_PAINT does the drawing later, or show() forces it.
    InvalidateRect(m_window, nullptr, FALSE);
}

Status Win32Overlay::show() {
    const PhysicalPixels physical;
    // The origin is negative when a monitor lies left of or above the primary one: a 1920 pixel
    // wide monitor on the left gives x = -1920.
    const int x = GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int y = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    if (width <= 0 || height <= 0) return fail("Unable to read the screen size.");
    if (!SetWindowPos(m_window, HWND_TOPMOST, x, y, width, height, SWP_SHOWWINDOW)) {
        return fail("Unable to show the overlay window.");
    }
    // Windows may refuse to bring the window to the front. The result is not checked, so show()
    // still succeeds then.
    SetForegroundWindow(m_window);
    // Painted now rather than when the message loop comes round to it.
    UpdateWindow(m_window);
    return {};
}

void Win32Overlay::hide() {
    ShowWindow(m_window, SW_HIDE);
}

bool Win32Overlay::is_visible() const {
    return IsWindowVisible(m_window) != FALSE;
}

// Draws the picture unscaled at the top left and fills the rest black. BeginPaint also marks the
// window as painted; without it WM_PAINT would keep coming.
void Win32Overlay::paint() {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(m_window, &paint);
    RECT client{};
    GetClientRect(m_window, &client);
    if (!m_bgra.empty()) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(info.bmiHeader);
        info.bmiHeader.biWidth = static_cast<LONG>(m_width);
        info.bmiHeader.biHeight = -static_cast<LONG>(m_height);
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        SetDIBitsToDevice(dc, 0, 0, m_width, m_height, 0, 0, 0, m_height, m_bgra.data(), &info,
                          DIB_RGB_COLORS);
    }
    // What the picture leaves uncovered, right of it and below it.
    const auto black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    // The right strip takes the full height and the lower one only the picture's width, so they do
    // not overlap. With a 1920 x 1080 picture in a 3840 x 1080 window, the right strip runs from
    // 1920 to 3840 and the lower one is empty. Without a picture both sizes are 0 and the right
    // strip covers the whole window.
    const RECT right{static_cast<LONG>(m_width), 0, client.right, client.bottom};
    const RECT below{0, static_cast<LONG>(m_height), static_cast<LONG>(m_width), client.bottom};
    if (right.left < right.right) FillRect(dc, &right, black);
    if (below.top < below.bottom) FillRect(dc, &below, black);
    EndPaint(m_window, &paint);
}

LRESULT CALLBACK Win32Overlay::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<Win32Overlay*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == WM_PAINT) {
        self->paint();
        return 0;
    }
    // The picture covers everything; erasing first would only flicker.
    if (message == WM_ERASEBKGND) return 1;
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace vorel::windows_backend
