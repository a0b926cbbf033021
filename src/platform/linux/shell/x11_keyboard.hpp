#pragma once

typedef struct _GdkSeat GdkSeat;
typedef struct _GtkWidget GtkWidget;

namespace vorel::linux_backend {

// An override-redirect window (the X11 overlay) is one no window manager gives
// the keyboard; without a grab of its own Escape never reaches its page.
// Returns the seat whose keyboard is now the window's, or null when it could
// not be taken (the window is not viewable, or another client holds it).
GdkSeat* grab_keyboard(GtkWidget* window);
void release_keyboard(GdkSeat* seat);

}  // namespace vorel::linux_backend
