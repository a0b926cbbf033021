/*
 * Reads the monitor layout from GDK and converts it to one pixel grid for the whole desktop.
 * logical_monitors collects the usable monitors, desktop_scale picks the largest scale among them,
 * and in_desktop_pixels multiplies each position and size by it.
 */
#include "platform/linux/glib/gdk_monitors.hpp"

#include <algorithm>

#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
// Xlib defines Status as a macro, which would rewrite our own Status type.
#undef Status

namespace vorel::linux_backend {

DisplayKind display_kind(GdkDisplay* display) {
    if (display == nullptr) return DisplayKind::Other;
    if (GDK_IS_WAYLAND_DISPLAY(display)) return DisplayKind::Wayland;
    if (GDK_IS_X11_DISPLAY(display)) return DisplayKind::X11;
    return DisplayKind::Other;
}

std::vector<LogicalMonitor> logical_monitors(GdkDisplay* display) {
    std::vector<LogicalMonitor> out;
    if (display == nullptr) return out;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (monitor == nullptr) continue;
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        // A monitor without an area is left out, so the sizes that in_desktop_pixels casts to
        // unsigned are positive.
        if (area.width <= 0 || area.height <= 0) continue;
        // The index stays GDK's own even when monitors are skipped: if number 0 is left out, the
        // first entry has index 1.
        out.push_back({area.x, area.y, area.width, area.height,
                       std::max(1, gdk_monitor_get_scale_factor(monitor)),
                       gdk_monitor_is_primary(monitor) != FALSE, i});
    }
    return out;
}

int desktop_scale(const std::vector<LogicalMonitor>& monitors) {
    // An empty list gives 1.
    int scale = 1;
    for (const auto& m : monitors) scale = std::max(scale, m.scale);
    return scale;
}

std::vector<platform::MonitorRect> in_desktop_pixels(const std::vector<LogicalMonitor>& monitors) {
    const int scale = desktop_scale(monitors);
    std::vector<platform::MonitorRect> out;
    out.reserve(monitors.size());
    for (const auto& m : monitors) {
        // With scales 1 and 2, a scale 1 monitor at x 1920 and 1280 wide lands at x 3840 and spans
        // 2560. Positions stay signed, as they can be negative.
        out.push_back({m.x * scale, m.y * scale,
                       static_cast<std::uint32_t>(m.width) * static_cast<std::uint32_t>(scale),
                       static_cast<std::uint32_t>(m.height) * static_cast<std::uint32_t>(scale), m.primary});
    }
    return out;
}

}  // namespace vorel::linux_backend
