/*
 * Keeps an icon in the notification area and turns the shell's messages about it into handler
 * calls. create() makes a hidden window, stores its own address in the window's user data and adds
 * the icon. From then on window_procedure runs the left-click handler, opens the menu on a right
 * click, or adds the icon again after a taskbar restart. The menu entries and the icon handle are
 * kept for the object's lifetime because those later steps use them again.
 */
#include "platform/windows/win32_tray.hpp"

#include <shellapi.h>

#include "platform/windows/win32_icon.hpp"
#include "support/windows_text.hpp"

namespace vorel::windows_backend {
namespace {

constexpr UINT icon_message = WM_APP + 2;
// The shell knows the icon by window and id together, so adding and deleting must use the same
// pair; icon_data() fills in both.
constexpr UINT icon_id = 1;
constexpr const wchar_t* window_class = L"VorelTray";

NOTIFYICONDATAW icon_data(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = icon_id;
    return data;
}

}  // namespace

Win32Tray::Win32Tray(std::optional<IconImage> image) : m_image(image) {}

Win32Tray::~Win32Tray() {
    if (m_window != nullptr) {
        NOTIFYICONDATAW data = icon_data(m_window);
        // The icon goes before its window, since the shell looks it up by that window's handle.
        Shell_NotifyIconW(NIM_DELETE, &data);
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
    }
    if (m_icon != nullptr) DestroyIcon(m_icon);
}

Status Win32Tray::create(std::vector<platform::TrayMenuItem> menu, platform::TrayHandlers handlers) {
    // m_window doubles as the sign that the tray exists. The failure path below sets it back to
    // null, so create() can be tried again, and an icon handle made by then is reused.
    if (m_window != nullptr) return fail("The tray icon exists already.");
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &Win32Tray::window_procedure;
    wc.hInstance = instance;
    wc.lpszClassName = window_class;
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return fail("Unable to create the tray icon.");
    }
    // A hidden top-level window rather than a message-only one: only those
    // hear the taskbar's broadcast when it restarts.
    m_window =
        CreateWindowExW(0, window_class, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (m_window == nullptr) return fail("Unable to create the tray icon.");
    SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    m_menu = std::move(menu);
    m_handlers = std::move(handlers);
    if (m_image && m_icon == nullptr) m_icon = icon_from_rgba(*m_image);
    if (!add_icon()) {
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
        m_window = nullptr;
        return fail("Unable to create the tray icon.");
    }
    return {};
}

// Called by create() and again after a taskbar restart. Without a picture NIF_ICON is left out, so
// the shell ignores the null hIcon.
bool Win32Tray::add_icon() {
    NOTIFYICONDATAW data = icon_data(m_window);
    // No title and no tip: the icon shows the program's own picture and nothing on hover.
    data.uFlags = NIF_MESSAGE | (m_icon != nullptr ? NIF_ICON : 0);
    data.uCallbackMessage = icon_message;
    data.hIcon = m_icon;
    return Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
}

void Win32Tray::show_menu() {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    for (std::size_t i = 0; i < m_menu.size(); ++i) {
        // Command ids start at 1 because TrackPopupMenu returns 0 when the menu is closed without
        // a choice. The third entry has index 2 and command 3, and is read back as m_menu[3 - 1].
        AppendMenuW(menu, MF_STRING, i + 1, windows_text::to_wide(m_menu[i].label).c_str());
    }
    POINT at{};
    GetCursorPos(&at);
    // Without being in front the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(m_window);
    const auto chosen = static_cast<std::size_t>(TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, m_window, nullptr));
    // An empty message makes the window's thread switch tasks once more, which Windows needs for a
    // notification icon's menu to close properly the next time.
    PostMessageW(m_window, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (chosen >= 1 && chosen <= m_menu.size() && m_handlers.on_menu_item) {
        const std::string id = m_menu[chosen - 1].id;
        m_handlers.on_menu_item(id);
    }
}

LRESULT CALLBACK Win32Tray::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == icon_message) {
        const auto event = static_cast<UINT>(LOWORD(lparam));
        if (event == WM_LBUTTONUP && self->m_handlers.on_left_click) {
            // The copy stays alive while it runs, even if the handler destroys the tray; nothing
            // of self is touched afterwards.
            const auto handler = self->m_handlers.on_left_click;
            handler();
        } else if (event == WM_RBUTTONUP) {
            self->show_menu();
        }
        return 0;
    }
    // RegisterWindowMessageW returns 0 on failure, and 0 is also WM_NULL, which show_menu() posts.
    // Without the check for 0 that message would pass for a taskbar restart.
    if (self != nullptr && self->m_taskbar_created != 0 && message == self->m_taskbar_created) {
        self->add_icon();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace vorel::windows_backend
