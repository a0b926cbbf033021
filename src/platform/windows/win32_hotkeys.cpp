/*
 * Registers key combinations for the whole desktop and reports both their press and their release.
 * RegisterHotKey announces presses only, as messages to a hidden window; while a combination is
 * held, a low-level keyboard hook watches for keys coming up and posts a private message to the
 * same window. Handlers are called from the window procedure, so the thread that created the
 * service has to run a message loop. The held flags in m_bindings decide when the hook is in
 * place.
 */
#include "platform/windows/win32_hotkeys.hpp"

#include <algorithm>

namespace vorel::windows_backend {
namespace {

using platform::HotkeyKey;
using platform::KeyCombination;
using platform::KeyState;

// Private to this window; wparam carries the virtual key that came up.
constexpr UINT key_up_message = WM_APP + 1;
constexpr const wchar_t* window_class = L"VorelHotkeys";

// The service whose hook runs on this thread: a low-level hook gets no context.
thread_local Win32HotkeyService* hook_owner = nullptr;

// Relies on the order of HotkeyKey: digits from value 0, then letters, then F1 to F24, each group
// without gaps. KeyC is two past KeyA and gives 'A' + 2, which is 'C'. A result of 0 means that
// the key has no code here, and registration refuses it.
UINT virtual_key(HotkeyKey key) {
    const auto k = static_cast<int>(key);
    if (key <= HotkeyKey::Digit9) return '0' + k;
    if (key <= HotkeyKey::KeyZ) return 'A' + (k - static_cast<int>(HotkeyKey::KeyA));
    if (key <= HotkeyKey::F24) return VK_F1 + (k - static_cast<int>(HotkeyKey::F1));
    switch (key) {
        case HotkeyKey::PrintScreen:
            return VK_SNAPSHOT;
        case HotkeyKey::Pause:
            return VK_PAUSE;
        case HotkeyKey::Insert:
            return VK_INSERT;
        case HotkeyKey::Space:
            return VK_SPACE;
        case HotkeyKey::ArrowUp:
            return VK_UP;
        case HotkeyKey::ArrowDown:
            return VK_DOWN;
        case HotkeyKey::ArrowLeft:
            return VK_LEFT;
        case HotkeyKey::ArrowRight:
            return VK_RIGHT;
        default:
            return 0;
    }
}

UINT hotkey_modifiers(unsigned modifiers) {
    // Auto-repeat would arrive as further presses without releases.
    UINT flags = MOD_NOREPEAT;
    if (modifiers & platform::ModAlt) flags |= MOD_ALT;
    if (modifiers & platform::ModControl) flags |= MOD_CONTROL;
    if (modifiers & platform::ModShift) flags |= MOD_SHIFT;
    if (modifiers & platform::ModSuper) flags |= MOD_WIN;
    return flags;
}

}  // namespace

Result<std::unique_ptr<Win32HotkeyService>> Win32HotkeyService::create() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &Win32HotkeyService::window_procedure;
    wc.hInstance = instance;
    wc.lpszClassName = window_class;
    // A second service in the process finds the class registered already and can use it as it is.
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return fail("Unable to register global shortcut.");
    }
    // A message-only window is never shown and gets no broadcasts; it exists to receive the hotkey
    // and key-up messages.
    HWND window =
        CreateWindowExW(0, window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    if (window == nullptr) return fail("Unable to register global shortcut.");
    std::unique_ptr<Win32HotkeyService> service(new Win32HotkeyService(window));
    // The way from the window back to the object. Messages sent during creation arrive before this
    // and get default handling. The object stays at its heap address when the unique_ptr is moved.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(service.get()));
    return service;
}

Win32HotkeyService::Win32HotkeyService(HWND window) : m_window(window) {}

Win32HotkeyService::~Win32HotkeyService() {
    for (const auto& binding : m_bindings) UnregisterHotKey(m_window, binding.id);
    if (m_hook != nullptr) UnhookWindowsHookEx(m_hook);
    if (hook_owner == this) hook_owner = nullptr;
    // DestroyWindow still sends messages to the window procedure, which must no longer reach this
    // object by then.
    SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
    DestroyWindow(m_window);
}

Status Win32HotkeyService::register_combination(const KeyCombination& combination,
                                                std::function<void(KeyState)> handler) {
    const UINT key = virtual_key(combination.key);
    if (key == 0) return fail("The key has no key code in the current keyboard layout.");
    for (const auto& binding : m_bindings) {
        if (binding.combination == combination) return fail("The combination is registered already.");
    }
    // Numbers are not reused, so a WM_HOTKEY still queued for a removed combination matches
    // nothing in on_pressed. A failed registration uses up its number too.
    const int id = m_next_id++;
    if (!RegisterHotKey(m_window, id, hotkey_modifiers(combination.modifiers), key)) {
        return fail("The combination is held by another program.");
    }
    m_bindings.push_back(Binding{combination, std::move(handler), id, key, false});
    return {};
}

Status Win32HotkeyService::unregister_combination(const KeyCombination& combination) {
    const auto it = std::find_if(m_bindings.begin(), m_bindings.end(),
                                 [&](const Binding& b) { return b.combination == combination; });
    if (it == m_bindings.end()) return fail("The combination is not registered.");
    UnregisterHotKey(m_window, it->id);
    m_bindings.erase(it);
    // The removed combination may have been the last one held, in which case the hook has to go.
    // Its handler gets no Released call.
    update_hook();
    return {};
}

bool Win32HotkeyService::is_active(const KeyCombination& combination) const {
    return std::any_of(m_bindings.begin(), m_bindings.end(),
                       [&](const Binding& b) { return b.combination == combination; });
}

void Win32HotkeyService::on_pressed(int id) {
    const auto it =
        std::find_if(m_bindings.begin(), m_bindings.end(), [&](const Binding& b) { return b.id == id; });
    // Drops presses of combinations removed in the meantime and repeated presses before a release,
    // so each Pressed is matched to one hold.
    if (it == m_bindings.end() || it->held) return;
    // Set before update_hook, which looks at the flags to decide whether the hook is needed.
    it->held = true;
    const UINT key = it->virtual_key;
    const auto handler = it->handler;  // it may unregister, which moves the bindings
    // The hook goes in before the key state is read: a release before that reading is caught by
    // the reading, a later one by the hook. If both post a message, the second finds nothing held
    // and does no harm.
    update_hook();
    // The key may have come up before the hook was in place.
    if ((GetAsyncKeyState(static_cast<int>(key)) & 0x8000) == 0)
        PostMessageW(m_window, key_up_message, key, 0);
    // An early release was only posted above, not handled, so the handler sees Pressed before
    // Released.
    handler(KeyState::Pressed);
}

// Matches the main key alone: letting go of Control first in Control+A changes nothing, and the
// release counts when A comes up. The handlers are collected before any is called, because a
// handler may change m_bindings and upset the loop.
void Win32HotkeyService::on_key_up(UINT key) {
    std::vector<std::function<void(KeyState)>> released;
    for (auto& binding : m_bindings) {
        if (binding.held && binding.virtual_key == key) {
            binding.held = false;
            released.push_back(binding.handler);
        }
    }
    update_hook();
    for (const auto& handler : released) handler(KeyState::Released);
}

// The hook slows every key stroke of the desktop a little, so it is only in
// place while a combination is held.
void Win32HotkeyService::update_hook() {
    const bool wanted =
        std::any_of(m_bindings.begin(), m_bindings.end(), [](const Binding& b) { return b.held; });
    if (wanted && m_hook == nullptr) {
        // Set before the hook is installed, so that the callback has an owner from its first call.
        hook_owner = this;
        m_hook = SetWindowsHookExW(WH_KEYBOARD_LL, &Win32HotkeyService::keyboard_hook,
                                   GetModuleHandleW(nullptr), 0);
    } else if (!wanted && m_hook != nullptr) {
        UnhookWindowsHookEx(m_hook);
        m_hook = nullptr;
    }
}

LRESULT CALLBACK Win32HotkeyService::keyboard_hook(int code, WPARAM wparam, LPARAM lparam) {
    // A hook must answer quickly: the handlers run later, from the window's messages.
    if (code == HC_ACTION && (wparam == WM_KEYUP || wparam == WM_SYSKEYUP) && hook_owner != nullptr) {
        // While Alt is down a release arrives as WM_SYSKEYUP, so both messages count. Every key is
        // passed on, and on_key_up ignores those that belong to no held combination.
        const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
        PostMessageW(hook_owner->m_window, key_up_message, key->vkCode, 0);
    }
    // Passed along in every case, so the key stroke still reaches other hooks and the program in
    // front.
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

LRESULT CALLBACK Win32HotkeyService::window_procedure(HWND window, UINT message, WPARAM wparam,
                                                      LPARAM lparam) {
    // Null until create has stored the object and again once the destructor has cleared it; the
    // message then falls through to the default handling.
    auto* self = reinterpret_cast<Win32HotkeyService*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == WM_HOTKEY) {
        self->on_pressed(static_cast<int>(wparam));
        return 0;
    }
    if (self != nullptr && message == key_up_message) {
        self->on_key_up(static_cast<UINT>(wparam));
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace vorel::windows_backend
