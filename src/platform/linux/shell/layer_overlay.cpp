/*
 * Sets up and steers a Wayland overlay window in one of two forms. make_wayland_overlay picks the
 * form once, and the other functions ask the window which one it got: a layer surface is steered
 * through layer-shell calls, while a plain window ignores the keyboard and aside calls and is
 * placed by going fullscreen.
 */
#include "platform/linux/shell/layer_overlay.hpp"

#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>

#include <initializer_list>

namespace vorel::linux_backend {

void make_wayland_overlay(GtkWindow* window) {
    if (!gtk_layer_is_supported()) {
        // A fullscreen window then; Mutter fullscreens none whose size is fixed.
        gtk_window_set_resizable(window, TRUE);
        return;
    }
    // This has to precede the other layer calls and the window's realization, as it changes the
    // kind of surface the window will get.
    gtk_layer_init_for_window(window);
    gtk_layer_set_namespace(window, "vorel-capture");
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    for (const auto edge : {GTK_LAYER_SHELL_EDGE_LEFT, GTK_LAYER_SHELL_EDGE_RIGHT, GTK_LAYER_SHELL_EDGE_TOP,
                            GTK_LAYER_SHELL_EDGE_BOTTOM}) {
        gtk_layer_set_anchor(window, edge, TRUE);
    }
    // Over panels and docks too, not beside them.
    gtk_layer_set_exclusive_zone(window, -1);
    // Starts without the keyboard; give_wayland_overlay_keyboard turns it on later.
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
}

void give_wayland_overlay_keyboard(GtkWindow* window, bool keys) {
    if (!gtk_layer_is_layer_window(window)) return;
    gtk_layer_set_keyboard_mode(
        window, keys ? GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE : GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
}

void set_wayland_overlay_aside(GtkWindow* window, bool aside, bool keys) {
    if (!gtk_layer_is_layer_window(window)) return;
    // Being aside outranks keys: with both true the mode is still NONE.
    gtk_layer_set_keyboard_mode(window, !aside && keys ? GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE
                                                       : GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    gtk_layer_set_layer(window, aside ? GTK_LAYER_SHELL_LAYER_BOTTOM : GTK_LAYER_SHELL_LAYER_OVERLAY);
}

bool is_layer_overlay(GtkWindow* window) {
    return gtk_layer_is_layer_window(window) != FALSE;
}

void put_wayland_overlay_on(GtkWindow* window, GdkMonitor* monitor) {
    if (gtk_layer_is_layer_window(window)) {
        gtk_layer_set_monitor(window, monitor);
        return;
    }
    GdkDisplay* display = gdk_monitor_get_display(monitor);
    // GTK takes a monitor's index here, not its pointer, so the index is searched for; a monitor
    // no longer listed leaves the window where it was.
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        if (gdk_display_get_monitor(display, i) == monitor) {
            gtk_window_fullscreen_on_monitor(window, gdk_display_get_default_screen(display), i);
            return;
        }
    }
}

}  // namespace vorel::linux_backend
