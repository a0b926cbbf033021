#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/linux/glib/gobject_ptr.hpp"
#include "platform/linux/shell/picture_layer.hpp"
#include "platform/window_system.hpp"

namespace vorel::linux_backend {

class WebKitShell;

struct SurfaceFree {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};

// One GTK window with its web view, as the shell keeps it: a window of the
// core's, or one of the Wayland overlay's per-monitor surfaces.
struct View {
    WebKitShell* shell = nullptr;
    std::string label;  // unique among the views
    // The window the core knows it as. On Wayland the overlay is one layer
    // surface per monitor, each a view of its own under the same public label.
    std::string public_label;
    platform::WindowSpec made_from;  // what it was made from, for the surfaces of monitors added later
    platform::WindowKind kind = platform::WindowKind::Normal;
    GtkWidget* window = nullptr;
    WebKitWebView* web_view = nullptr;
    std::uint64_t generation = 0;  // bumped by each page load; replies to an older page are dropped
    std::set<std::string, std::less<>> listening;
    GdkSeat* grabbed_seat = nullptr;
    bool dialog_open = false;
    std::unique_ptr<cairo_surface_t, SurfaceFree> backdrop;  // painted over the page until it has drawn
    std::uint64_t backdrop_serial = 0;  // a wait begun for an older picture must not take the new one off
    // The same picture as RGBA rows in a sealed memory file: handed to the
    // page's extension, and served at backdrop_path to a page without one; a
    // new path for every picture, so nothing can hand the page an older one.
    BytesPtr backdrop_rgba;
    std::string backdrop_path;
    bool backdrop_painted = false;
    GObjectPtr<GCancellable> backdrop_wait;  // cancelled when the view goes, so the wait never finds it gone
    // An event sent while the window showed its own picture but the page did
    // not listen yet (it was still starting): delivered when it does listen.
    std::optional<std::pair<std::string, std::string>> held_event;
    bool page_ready = false;                         // the page has asked for an event since it loaded
    std::optional<platform::PointerPosition> press;  // of the primary button, since the window was shown
    std::optional<platform::PointerPosition> release;
    bool wayland = false;  // on Wayland the overlay is a layer surface on one monitor
    // The part of the desktop picture this surface shows, in desktop pixels
    // from the picture's corner; only for the Wayland overlay's surfaces.
    std::optional<platform::MonitorRect> viewport;
    GdkMonitor* monitor = nullptr;
    bool has_keyboard = false;
    bool keyboard_pinned = false;  // on the first surface: a press has chosen the one that keeps the keys
    // Wayland: the monitor's picture in its own pixels beneath the surface,
    // loaded with the picture and shown with the window.
    std::unique_ptr<PictureLayer> layer;
    bool layered = false;

    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() { stop_backdrop_wait(); }
    // Takes the window's own picture off; a wait still running for it then changes nothing.
    void drop_backdrop() {
        backdrop.reset();
        backdrop_rgba.reset();
        backdrop_path.clear();
        held_event.reset();
        ++backdrop_serial;
        if (window != nullptr) gtk_widget_queue_draw(window);
    }
    void stop_backdrop_wait() {
        if (backdrop_wait == nullptr) return;
        g_cancellable_cancel(backdrop_wait.get());
        backdrop_wait.reset();
    }
};

// A window's scale factor, never below 1.
inline int scale_of(GtkWidget* window) {
    const int scale = gtk_widget_get_scale_factor(window);
    return scale > 0 ? scale : 1;
}

}  // namespace vorel::linux_backend
