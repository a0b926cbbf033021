#include "platform/windows/win32_clipboard.hpp"

#include <windows.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/windows_text.hpp"

namespace vorel::windows_backend {
namespace {

constexpr const char* write_failed = "Unable to write to clipboard.";

// Another program may hold the clipboard for a moment; wait a little for it.
bool open_clipboard() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (OpenClipboard(nullptr)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// One format's bytes in global memory, handed to the system on success.
Status put(UINT format, const void* data, std::size_t size) {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
    if (memory == nullptr) return fail(write_failed);
    void* target = GlobalLock(memory);
    if (target == nullptr) {
        GlobalFree(memory);
        return fail(write_failed);
    }
    std::memcpy(target, data, size);
    GlobalUnlock(memory);
    if (!open_clipboard()) {
        GlobalFree(memory);
        return fail(write_failed);
    }
    const bool placed = EmptyClipboard() && SetClipboardData(format, memory) != nullptr;
    CloseClipboard();
    if (!placed) {
        GlobalFree(memory);
        return fail(write_failed);
    }
    return {};
}

}  // namespace

Status Win32Clipboard::write_text(std::string_view text) {
    const std::wstring wide = windows_text::to_wide(text);
    return put(CF_UNICODETEXT, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
}

Status Win32Clipboard::write_png(std::shared_ptr<const std::vector<std::uint8_t>> png) {
    // "PNG" is the registered format image programs exchange PNG files in.
    const UINT format = RegisterClipboardFormatW(L"PNG");
    if (format == 0 || !png) return fail(write_failed);
    return put(format, png->data(), png->size());
}

}  // namespace vorel::windows_backend
