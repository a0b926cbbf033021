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

// Aside, a layer surface goes under every window and lets go of the keyboard,
// so that a dialog (ours, or a keyring's prompt) shows above it and gets the
// keys; back, it covers the monitor again, with the keys if it had them. A
// fullscreen overlay window (no layer shell) stays as it is: a dialog of its
// own stacks above it.
void set_wayland_overlay_aside(GtkWindow* window, bool aside, bool keys);

// Whether this overlay window is a layer surface (else a fullscreen window).
bool is_layer_overlay(GtkWindow* window);

// Puts the overlay on this monitor, covering it.
void put_wayland_overlay_on(GtkWindow* window, GdkMonitor* monitor);

}  // namespace vorel::linux_backend
