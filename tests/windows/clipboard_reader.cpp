// Prints the clipboard's Unicode text as UTF-8, as another program pasting it
// would read it; status 1 when the clipboard holds no text.
#include <windows.h>

#include <cstdio>
#include <string>

#include "support/windows_text.hpp"

int main() {
    if (!OpenClipboard(nullptr)) return 2;
    std::wstring text;
    bool found = false;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
            text = chars;
            found = true;
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    if (!found) return 1;
    const std::string utf8 = vorel::windows_text::to_utf8(text);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    return 0;
}
