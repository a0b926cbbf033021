#pragma once

typedef struct _GtkWindow GtkWindow;
typedef struct _GdkMonitor GdkMonitor;

namespace vorel::linux_backend {

// The capture overlay on Wayland, where no client places its windows, is one
// surface per monitor: on the layer-shell overlay layer (wlroots, KWin),
// anchored to all edges of its monitor, above panels; where the compositor has
// no layer shell (GNOME), a fullscreen window on that monitor.
// Call on a top-level window before it is first shown.
void make_wayland_overlay(GtkWindow* window);

// Whether this surface takes every key. A compositor gives the keyboard to one
// such surface at a time, so only one of the overlay's surfaces asks at once.
void give_wayland_overlay_keyboard(GtkWindow* window, bool keys);

// Puts the overlay on this monitor, covering it.
void put_wayland_overlay_on(GtkWindow* window, GdkMonitor* monitor);

}  // namespace vorel::linux_backend
