// The GDI backend as the program uses it, for a test outside Wine to check:
//   screen_probe OUT DISPLAY X Y WIDTH HEIGHT
// prints one line "x y width height primary" per monitor and writes the RGBA
// pixels of the area (relative to that display) to OUT.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/windows/gdi_screen.hpp"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: screen_probe OUT DISPLAY X Y WIDTH HEIGHT\n");
        return 2;
    }
    for (const auto& m : vorel::windows_backend::display_monitors()) {
        std::printf("%d %d %u %u %d\n", m.x, m.y, m.width, m.height, m.primary ? 1 : 0);
    }
    vorel::windows_backend::GdiScreenCapture screen;
    if (auto displays = screen.list_displays(); !displays) {
        std::fprintf(stderr, "%s\n", displays.error().c_str());
        return 1;
    }
    const auto number = [&](int i) { return std::strtol(argv[i], nullptr, 10); };
    auto image =
        screen.capture_area(static_cast<std::size_t>(number(2)), number(3), number(4),
                            static_cast<std::uint32_t>(number(5)), static_cast<std::uint32_t>(number(6)));
    if (!image) {
        std::fprintf(stderr, "%s\n", image.error().c_str());
        return 1;
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) return 1;
    const bool written =
        std::fwrite(image->pixels.data(), 1, image->pixels.size(), out) == image->pixels.size();
    return std::fclose(out) == 0 && written ? 0 : 1;
}
