#pragma once

typedef struct _GtkWindow GtkWindow;
typedef struct _GdkMonitor GdkMonitor;

namespace vorel::linux_backend {

// The capture overlay on Wayland, where no client places its windows: a
// surface on the layer-shell overlay layer (wlroots, KWin), anchored to all
// edges of one monitor, above panels, taking the keyboard; where the
// compositor has no layer shell (GNOME), a fullscreen window on that monitor.
// Call on a top-level window before it is first shown.
void make_wayland_overlay(GtkWindow* window);

// Puts the overlay on this monitor, covering it.
void put_wayland_overlay_on(GtkWindow* window, GdkMonitor* monitor);

}  // namespace vorel::linux_backend
