#pragma once

// Fullscreen windows that paint a pattern on every monitor, for tests that
// compare a screen capture with what is on the screen.

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/glib/gdk_monitors.hpp"
#include "support/gtk_test_util.hpp"
#include "support/png_decode.hpp"

namespace vorel::testing {

// What the test shows at device pixel (x, y) of monitor i: no two neighbours
// alike, so a picture shifted or scaled by one pixel shows.
inline std::array<std::uint8_t, 3> pattern(int monitor, int x, int y) {
    return {static_cast<std::uint8_t>(x * 7 + y * 3 + monitor * 80), static_cast<std::uint8_t>(x ^ (y * 5)),
            static_cast<std::uint8_t>(x * y + monitor * 50)};
}

// The pixels of a picture's width x height part at (left, top) that differ from
// the pattern monitor i shows there: how many, and the box around them (in
// the part's own coordinates).
struct PatternDifference {
    std::size_t count = 0;
    std::uint32_t left = UINT32_MAX, top = UINT32_MAX, right = 0, bottom = 0;
    [[nodiscard]] bool empty() const { return count == 0; }
    [[nodiscard]] std::uint32_t width() const { return empty() ? 0 : right - left; }
    [[nodiscard]] std::uint32_t height() const { return empty() ? 0 : bottom - top; }
};

inline PatternDifference pattern_differences(const DecodedPng& picture, int monitor, std::uint32_t left,
                                             std::uint32_t top, std::uint32_t width, std::uint32_t height) {
    PatternDifference off;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto* p = picture.pixel(left + x, top + y);
            const auto want = pattern(monitor, static_cast<int>(x), static_cast<int>(y));
            if (p[0] == want[0] && p[1] == want[1] && p[2] == want[2] && p[3] == 255) continue;
            ++off.count;
            off.left = std::min(off.left, x);
            off.top = std::min(off.top, y);
            off.right = std::max(off.right, x + 1);
            off.bottom = std::max(off.bottom, y + 1);
        }
    }
    return off;
}

inline gboolean draw_pattern(GtkWidget* widget, cairo_t* cr, gpointer data) {
    const int monitor = GPOINTER_TO_INT(data);
    const int scale = gtk_widget_get_scale_factor(widget);
    const int w = gtk_widget_get_allocated_width(widget) * scale;
    const int h = gtk_widget_get_allocated_height(widget) * scale;
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_surface_flush(image);
    auto* data_bytes = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data_bytes + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < w; ++x) {
            const auto p = pattern(monitor, x, y);
            row[x] = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        }
    }
    cairo_surface_mark_dirty(image);
    cairo_surface_set_device_scale(image, scale, scale);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_surface_destroy(image);
    return TRUE;
}

// A fullscreen window on every monitor, each painting its own pattern; true
// once each is mapped and sized to its monitor at its scale (a window drawn
// before it learns its monitor's scale is shown upscaled).
inline bool cover_monitors(const std::vector<linux_backend::LogicalMonitor>& monitors,
                           std::vector<GtkWidget*>& windows) {
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWidget* area = gtk_drawing_area_new();
        g_signal_connect(area, "draw", G_CALLBACK(draw_pattern), GINT_TO_POINTER(static_cast<int>(i)));
        gtk_container_add(GTK_CONTAINER(window), area);
        gtk_window_fullscreen_on_monitor(GTK_WINDOW(window), gdk_screen_get_default(), static_cast<int>(i));
        gtk_widget_show_all(window);
        windows.push_back(window);
    }
    return spin_until([&] {
        for (std::size_t i = 0; i < windows.size(); ++i) {
            if (gtk_widget_get_allocated_width(windows[i]) != monitors[i].width ||
                gtk_widget_get_scale_factor(windows[i]) != monitors[i].scale) {
                return false;
            }
        }
        return true;
    });
}

}  // namespace vorel::testing
