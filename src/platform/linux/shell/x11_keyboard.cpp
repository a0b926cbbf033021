/*
 * Takes the keyboard for a viewable window through its display's default GDK seat. A successful
 * grab returns the seat, which the caller keeps for release_keyboard; a null seat is ignored
 * there.
 */
#include "platform/linux/shell/x11_keyboard.hpp"

#include <gtk/gtk.h>

namespace vorel::linux_backend {

GdkSeat* grab_keyboard(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk == nullptr || !gdk_window_is_viewable(gdk)) return nullptr;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
    if (seat == nullptr) return nullptr;
    if (gdk_seat_grab(seat, gdk, GDK_SEAT_CAPABILITY_KEYBOARD, TRUE, nullptr, nullptr, nullptr, nullptr) !=
        GDK_GRAB_SUCCESS) {
        return nullptr;
    }
    return seat;
}

void release_keyboard(GdkSeat* seat) {
    if (seat != nullptr) gdk_seat_ungrab(seat);
}

}  // namespace vorel::linux_backend
