// The overlay window as the program uses it, for a test outside Wine to read
// the X screen while it shows:
//   overlay_probe PICTURE WIDTH HEIGHT DONE
// shows the RGBA picture, prints "shown X Y WIDTH HEIGHT" (the virtual screen)
// and keeps it up until the file DONE exists (or for a minute).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/windows/win32_overlay.hpp"

namespace {

void pump(DWORD milliseconds) {
    const DWORD end = GetTickCount() + milliseconds;
    while (static_cast<LONG>(end - GetTickCount()) > 0) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: overlay_probe PICTURE WIDTH HEIGHT DONE\n");
        return 2;
    }
    const auto width = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto height = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr || std::fread(rgba.data(), 1, rgba.size(), in) != rgba.size()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::fclose(in);

    auto overlay = vorel::windows_backend::Win32Overlay::create();
    if (!overlay) {
        std::fprintf(stderr, "%s\n", overlay.error().c_str());
        return 1;
    }
    (*overlay)->set_backdrop({rgba.data(), std::size_t{width} * 4, width, height});
    if (auto shown = (*overlay)->show(); !shown) {
        std::fprintf(stderr, "%s\n", shown.error().c_str());
        return 1;
    }
    pump(500);
    std::printf("shown %d %d %d %d\n", GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN));
    std::fflush(stdout);
    for (int i = 0; i < 600 && GetFileAttributesA(argv[4]) == INVALID_FILE_ATTRIBUTES; ++i) pump(100);
    (*overlay)->hide();
    return 0;
}
