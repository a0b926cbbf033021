#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/image_decoder.hpp"
#include "platform/screen.hpp"
#include "platform/window_system.hpp"

typedef struct _GdkDisplay GdkDisplay;

namespace vorel::linux_backend {

// Which window system GDK runs on; chosen once at start from its display.
enum class DisplayKind { X11, Wayland, Other };
DisplayKind display_kind(GdkDisplay* display);

// A monitor as GDK has it: its place in logical (scaled) pixels and how many
// device pixels one logical pixel takes.
struct LogicalMonitor {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int scale = 1;
    bool primary = false;
    int index = 0;  // GDK's own number for it
};

std::vector<LogicalMonitor> logical_monitors(GdkDisplay* display);

// Wayland has no desktop-wide pixel grid; ours is the logical layout times the
// largest monitor scale, which is the grid a desktop portal's screenshot comes
// in (every monitor drawn at that scale). So a monitor at a lower scale spans
// more pixels here than it has.
int desktop_scale(const std::vector<LogicalMonitor>& monitors);
std::vector<platform::MonitorRect> in_desktop_pixels(const std::vector<LogicalMonitor>& monitors);

// A picture of the whole desktop on that grid, with the monitors whose own
// pixels it does not hold one to one (a lower or fractional scale).
struct DesktopPicture {
    platform::DecodedImage picture;
    std::vector<platform::OwnPixels> own;
};

// The smallest rectangle of desktop pixels holding every one of `rects`
// (anything with x, y, width and height); empty (width 0) when there are none.
struct DesktopSpan {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};
template <class Rect>
DesktopSpan span_of(const std::vector<Rect>& rects) {
    if (rects.empty()) return {};
    std::int64_t left = std::numeric_limits<std::int64_t>::max();
    std::int64_t top = left;
    std::int64_t right = std::numeric_limits<std::int64_t>::min();
    std::int64_t bottom = right;
    for (const auto& r : rects) {
        left = std::min<std::int64_t>(left, r.x);
        top = std::min<std::int64_t>(top, r.y);
        right = std::max<std::int64_t>(right, std::int64_t{r.x} + r.width);
        bottom = std::max<std::int64_t>(bottom, std::int64_t{r.y} + r.height);
    }
    return {left, top, right - left, bottom - top};
}

}  // namespace vorel::linux_backend
