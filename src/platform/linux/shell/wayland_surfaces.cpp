// The Wayland overlay: one surface per monitor, each a view of its own under
// the overlay's label, each showing its monitor's part of the picture, one of
// them holding the keyboard.

#include "platform/linux/shell/wayland_surfaces.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/linux/glib/gdk_monitors.hpp"
#include "platform/linux/shell/layer_overlay.hpp"
#include "platform/linux/shell/view.hpp"
#include "platform/linux/shell/webkit_shell.hpp"

namespace vorel::linux_backend {
namespace {

// How long after the overlay opens its windows may still be mapped (GNOME).
constexpr std::int64_t keys_settle_us = 3'000'000;

}  // namespace

std::string with_viewport(const std::string& payload, const platform::MonitorRect& area,
                          const std::string& pixels_url) {
    if (payload.size() < 2 || payload.front() != '{' || payload.back() != '}') return payload;
    nlohmann::ordered_json viewport;
    viewport["x"] = area.x;
    viewport["y"] = area.y;
    viewport["width"] = area.width;
    viewport["height"] = area.height;
    viewport["pixelsUrl"] = pixels_url;
    std::string out = payload.substr(0, payload.size() - 1);
    if (out.find_first_not_of(" \t\r\n", 1) != std::string::npos) out += ',';
    out += R"("viewport":)" + viewport.dump() + "}";
    return out;
}

std::vector<View*> WebKitShell::surfaces_of(std::string_view label) const {
    std::vector<View*> out;
    auto* primary = find(label);
    if (primary == nullptr) return out;
    out.push_back(primary);
    for (const auto& [key, view] : m_views) {
        if (view.get() != primary && view->public_label == primary->public_label) out.push_back(view.get());
    }
    return out;
}

Status WebKitShell::ensure_surfaces(View& primary, std::size_t count) {
    for (std::size_t i = surfaces_of(primary.label).size(); i < count; ++i) {
        if (auto made = create_view(primary.made_from, primary.label + "#" + std::to_string(i)); !made)
            return made;
    }
    return {};
}

void WebKitShell::place_surfaces(View& primary) {
    GdkDisplay* display = gdk_display_get_default();
    const auto monitors = logical_monitors(display);
    const auto rects = in_desktop_pixels(monitors);
    (void)ensure_surfaces(primary, monitors.size());  // a monitor added since start gets one now
    // The picture's corner is the corner of the monitors' union.
    std::int32_t left = 0;
    std::int32_t top = 0;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        left = i == 0 ? rects[i].x : std::min(left, rects[i].x);
        top = i == 0 ? rects[i].y : std::min(top, rects[i].y);
    }
    const auto surfaces = surfaces_of(primary.label);
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
        View& surface = *surfaces[i];
        if (i >= rects.size()) {  // its monitor is gone
            surface.viewport.reset();
            surface.monitor = nullptr;
            gtk_widget_hide(surface.window);
            continue;
        }
        platform::MonitorRect viewport = rects[i];
        viewport.x -= left;
        viewport.y -= top;
        surface.viewport = viewport;
        surface.monitor = gdk_display_get_monitor(display, monitors[i].index);
        put_wayland_overlay_on(GTK_WINDOW(surface.window), surface.monitor);
    }
}

bool WebKitShell::set_surfaces_backdrop(View& primary, const platform::PixelRows& pixels,
                                        const std::vector<platform::OwnPixels>& own) {
    place_surfaces(primary);
    // One picture pixel per device pixel on monitors at the largest scale: the
    // picture is at that scale everywhere. Each surface keeps its monitor's part.
    const int scale = desktop_scale(logical_monitors(gdk_display_get_default()));
    bool all = true;
    for (auto* surface : surfaces_of(primary.label)) {
        if (surface->layer) surface->layer->hide();
        surface->layered = false;
        if (!surface->viewport) {
            surface->drop_backdrop();
            continue;
        }
        const auto& area = *surface->viewport;
        const auto x = static_cast<std::uint32_t>(std::max(area.x, 0));
        const auto y = static_cast<std::uint32_t>(std::max(area.y, 0));
        platform::PixelRows part;
        if (pixels.first != nullptr && x < pixels.width && y < pixels.height) {
            part = platform::PixelRows{pixels.first + pixels.stride * y + std::size_t{x} * 4, pixels.stride,
                                       std::min(area.width, pixels.width - x),
                                       std::min(area.height, pixels.height - y)};
        }
        // Beneath the window, the monitor's own pixels where they differ from
        // the grid's, else its part of the grid: either way its device pixels,
        // which GTK cannot draw at a fractional scale.
        platform::PixelRows shown = part;
        for (const auto& o : own) {
            if (o.area.x != area.x || o.area.y != area.y || o.area.width != area.width ||
                o.area.height != area.height || o.picture == nullptr) {
                continue;
            }
            shown = platform::PixelRows{o.picture->pixels.data(), std::size_t{o.picture->width} * 4,
                                        o.picture->width, o.picture->height};
        }
        // The layer shows them the moment it is committed, one to one, before
        // the page is up. The page then draws its own copy over it, opaque:
        // WebKitGTK 2.50 paints a see-through page wrongly once anything on
        // it moves (its plain path blends each update over the last, so a
        // moving magnifier leaves copies and the dim darkens at each repaint;
        // its composited path without a GPU keeps only the last update).
        if (!surface->layer && !m_no_picture_layer) {
            surface->layer = PictureLayer::create(gdk_display_get_default());
            m_no_picture_layer = surface->layer == nullptr;  // the compositor lacks it: asked once
        }
        const bool layered = surface->layer && part.first != nullptr && surface->layer->load(shown);
        all = set_view_backdrop(*surface, part, scale, layered) && all;
    }
    return all;
}

void WebKitShell::show_surfaces(View& primary) {
    place_surfaces(primary);
    View* keys = nullptr;  // the surface on the monitor the user was last seen on
    for (auto* surface : surfaces_of(primary.label)) {
        if (!surface->viewport) continue;
        if (keys == nullptr || surface->monitor == m_main_monitor) keys = surface;
    }
    if (keys != nullptr) keyboard_to(*keys, KeyboardMove::Open);
    for (auto* surface : surfaces_of(primary.label)) {
        if (surface->viewport && surface != keys) show_surface(*surface);
    }
    // Last: without a layer shell (GNOME) the keys go to the window shown last.
    if (keys != nullptr) show_surface(*keys);
    m_keys_settle_until_us = g_get_monotonic_time() + keys_settle_us;
}

// A monitor's surface, with its picture beneath it once it has a surface of
// its own to lie under; then a frame of the window, which brings the layer
// to the screen with it.
void WebKitShell::show_surface(View& surface) {
    gtk_widget_show(surface.window);
    if (!surface.layered || surface.monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_geometry(surface.monitor, &area);
    if (!surface.layer->show(gtk_widget_get_window(surface.window), area.width, area.height)) {
        // Nothing beneath: the page, told so with the picture, draws its own copy.
        surface.layered = false;
    }
    gtk_widget_queue_draw(surface.window);
}

void WebKitShell::keyboard_to(View& view, KeyboardMove move) {
    const auto surfaces = surfaces_of(view.public_label);
    if (surfaces.empty()) return;
    View& first = *surfaces.front();
    if (move == KeyboardMove::Open) first.keyboard_pinned = false;
    if (move == KeyboardMove::Enter && first.keyboard_pinned) return;
    if (move == KeyboardMove::Press) first.keyboard_pinned = true;
    if (view.has_keyboard) return;
    // Let go first, then take: the compositor gives the keys to the surface
    // that asks for all of them, and two asking at once would fight.
    for (auto* surface : surfaces) {
        if (surface == &view || !surface->has_keyboard) continue;
        give_wayland_overlay_keyboard(GTK_WINDOW(surface->window), false);
        surface->has_keyboard = false;
    }
    give_wayland_overlay_keyboard(GTK_WINDOW(view.window), true);
    view.has_keyboard = true;
    if (move != KeyboardMove::Open) gtk_widget_grab_focus(GTK_WIDGET(view.web_view));
}

void WebKitShell::follow_keyboard_on_wayland(View& view) {
    // One layer surface at a time can hold the keyboard: the one the
    // pointer is on, until a press picks the one the user works on;
    // the keys then stay with it even when the pointer strays.
    auto follow = +[](GtkWidget*, GdkEvent* event, gpointer data) -> gboolean {
        auto* v = static_cast<View*>(data);
        v->shell->keyboard_to(*v,
                              event->type == GDK_BUTTON_PRESS ? KeyboardMove::Press : KeyboardMove::Enter);
        return FALSE;
    };
    g_signal_connect(view.web_view, "enter-notify-event", G_CALLBACK(follow), &view);
    g_signal_connect(view.web_view, "button-press-event", G_CALLBACK(follow), &view);
    g_signal_connect(view.window, "focus-in-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                         auto* v = static_cast<View*>(data);
                         auto* shell = v->shell;
                         if (v->has_keyboard || is_layer_overlay(GTK_WINDOW(widget)) ||
                             g_get_monotonic_time() > shell->m_keys_settle_until_us)
                             return FALSE;
                         for (auto* surface : shell->surfaces_of(v->public_label)) {
                             if (surface->has_keyboard && gtk_widget_get_visible(surface->window))
                                 gtk_window_present(GTK_WINDOW(surface->window));
                         }
                         return FALSE;
                     }),
                     &view);
}

}  // namespace vorel::linux_backend
