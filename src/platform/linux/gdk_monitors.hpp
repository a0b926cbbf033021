#pragma once

#include <vector>

#include "platform/windows.hpp"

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

}  // namespace vorel::linux_backend
