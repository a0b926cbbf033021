/* What a small GTK 3 resident weighs at rest, for bench/idle_breakdown.sh: the
 * floor of a tray process that leaves the web engine to a program it would start
 * on demand. It opens the display, realizes a hidden popup window (the frozen
 * picture would be drawn in one), grabs a key chord on the root window, takes a
 * name on the session bus and shows a tray icon, then waits.
 *
 *   resident_floor [--gl-probe] KEYSYM
 *
 * GDK probes GLX when it opens an X display, which loads Mesa and, with the
 * software driver, LLVM, though the process never draws with GL; GDK_GL=disable
 * skips the probe. A resident that draws with cairo alone would set it for
 * itself, so it is set here unless --gl-probe asks for GTK's default. KEYSYM
 * (e.g. F12, grabbed with Ctrl+Shift) must differ from the chords other
 * programs in the session hold.
 */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    int gl_probe = argc > 1 && strcmp(argv[1], "--gl-probe") == 0;
    if (argc != 2 + gl_probe) {
        fprintf(stderr, "usage: resident_floor [--gl-probe] KEYSYM\n");
        return 2;
    }
    if (!gl_probe) g_setenv("GDK_GL", "disable", TRUE);
    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "resident_floor: cannot open the display\n");
        return 1;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_widget_realize(window);

    GdkDisplay* display = gdk_display_get_default();
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    KeySym sym = XStringToKeysym(argv[1 + gl_probe]);
    if (sym == NoSymbol) {
        fprintf(stderr, "resident_floor: no key named %s\n", argv[1 + gl_probe]);
        return 2;
    }
    gdk_x11_display_error_trap_push(display);
    XGrabKey(x, XKeysymToKeycode(x, sym), ControlMask | ShiftMask, DefaultRootWindow(x), False, GrabModeAsync,
             GrabModeAsync);
    if (gdk_x11_display_error_trap_pop(display) != 0) {
        fprintf(stderr, "resident_floor: Ctrl+Shift+%s is taken\n", argv[1 + gl_probe]);
        return 1;
    }
    char name[64];
    snprintf(name, sizeof name, "app.vorel.bench.ResidentFloor.k%lu", (unsigned long)sym);
    g_bus_own_name(G_BUS_TYPE_SESSION, name, G_BUS_NAME_OWNER_FLAGS_NONE, NULL, NULL, NULL, NULL, NULL);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS;
    GtkStatusIcon* icon = gtk_status_icon_new_from_icon_name("image-x-generic");
    G_GNUC_END_IGNORE_DEPRECATIONS;
    gtk_main();
    g_object_unref(icon);
    return 0;
}
