// How long a Wayland grab through the desktop portal takes, beside the
// compositor's own screenshot tool alone (grim, which xdg-desktop-portal-wlr
// itself runs). Run inside scripts/wayland-session:
//   scripts/wayland-session --output 3840x2160 -- build/release/portal_bench [runs]
// With --once it takes one portal screenshot into memory and prints only its
// milliseconds (bench/wayland_overlay.sh runs it beside our overlay).
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/desktop_capture.hpp"
#include "platform/linux/glib/gdk_monitors.hpp"
#include "platform/linux/screen/portal_screen.hpp"
#include "platform/linux/screen/portal_screenshot.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the steady clock, which never jumps with wall-clock changes, and keeps fractions of a
// millisecond.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy, so the caller's samples keep their run order. An even count gives the upper
// of the two middle values: 4 runs yield v[2], the third smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vorel;
    using namespace vorel::linux_backend;
    const bool once = argc > 1 && std::string(argv[1]) == "--once";
    // Text that is not a number reads as 0 and is raised to 1, so the loop below runs at least
    // once and the medians have samples.
    const int runs = argc > 1 && !once ? std::max(1, std::atoi(argv[1])) : 7;
    // Must come before GTK is initialised; otherwise GDK could pick X11 where both displays are on
    // offer.
    gdk_set_allowed_backends("wayland");
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "portal_bench: no Wayland display\n");
        return 1;
    }
    if (once) {
        PortalScreenshot portal;
        const auto start = Clock::now();
        auto picture = portal.take();
        if (!picture) {
            std::fprintf(stderr, "portal_bench: %s\n", picture.error().c_str());
            return 1;
        }
        // Standard output carries just the number and errors go to stderr, so a script can read
        // the figure directly.
        std::printf("%.1f\n", ms_since(start));
        return 0;
    }
    const auto monitors = logical_monitors(gdk_display_get_default());
    const auto displays = in_desktop_pixels(monitors);
    // The desktop's size is the furthest right and bottom edge of the displays: two 1920-wide ones
    // at x 0 and 1920 give 3840.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    for (const auto& d : displays) {
        width = std::max<std::uint32_t>(width, static_cast<std::uint32_t>(d.x) + d.width);
        height = std::max<std::uint32_t>(height, static_cast<std::uint32_t>(d.y) + d.height);
    }

    PortalScreenshot portal;
    // The second callback holds portal by reference, so portal is declared first and is destroyed
    // after screen.
    PictureScreenCapture screen([] { return logical_monitors(gdk_display_get_default()); },
                                [&portal] { return portal.take(); });
    const std::string grim_file =
        (std::filesystem::temp_directory_path() / "vorel-portal-bench.png").string();
    const std::string grim_command = "grim " + grim_file;

    std::vector<double> grim_ms, portal_ms, grab_ms;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        gint status = 0;
        // The call returns once grim has exited, so the time covers starting the process and
        // writing the PNG. A false return means it could not be run; a non-zero status means it
        // ran and failed.
        if (!g_spawn_command_line_sync(grim_command.c_str(), nullptr, nullptr, &status, nullptr) ||
            status != 0) {
            std::fprintf(stderr, "portal_bench: grim failed\n");
            return 1;
        }
        grim_ms.push_back(ms_since(start));
        // Removed after the time is taken, so the deletion is not counted and the next run creates
        // the file anew.
        std::filesystem::remove(grim_file);

        start = Clock::now();
        auto picture = portal.take();
        if (!picture) {
            std::fprintf(stderr, "portal_bench: %s\n", picture.error().c_str());
            return 1;
        }
        portal_ms.push_back(ms_since(start));

        start = Clock::now();
        auto canvas = grab_screen_region(screen, CaptureOrigin{0, 0}, SelectionRect{0, 0, width, height});
        if (!canvas) {
            std::fprintf(stderr, "portal_bench: %s\n", canvas.error().c_str());
            return 1;
        }
        grab_ms.push_back(ms_since(start));
    }
    std::printf("desktop %ux%u, %d runs, medians:\n", width, height, runs);
    std::printf("  grim to a file (the portal's own floor): %8.1f ms\n", median(grim_ms));
    // Each ratio divides medians, not single runs: 300 ms against grim's 200 ms prints 1.50x.
    std::printf("  portal screenshot read into memory:      %8.1f ms  (%.2fx grim)\n", median(portal_ms),
                median(portal_ms) / median(grim_ms));
    std::printf("  whole-desktop grab (portal + stitching): %8.1f ms  (%.2fx grim)\n", median(grab_ms),
                median(grab_ms) / median(grim_ms));
    return 0;
}
