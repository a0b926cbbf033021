// Another program holding a global shortcut: registers Ctrl+Alt+F7, sets the
// event named by its first argument, and lets it go when the second is set.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    if (!RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, VK_F7)) return 1;
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]);
    HANDLE quit = OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
    if (ready == nullptr || quit == nullptr) return 1;
    SetEvent(ready);
    WaitForSingleObject(quit, 60000);
    UnregisterHotKey(nullptr, 1);
    return 0;
}
