// The shell's questions to the X server, asked of a real one without a web
// view: the windows and monitors are made here with Xlib.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/linux/shell/x11_desktop.hpp"
#include "platform/linux/shell/x11_keyboard.hpp"

// Last: Xlib's macros (None, Status, Bool) collide with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

namespace vorel::linux_backend {
namespace {

class X11Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        x = XOpenDisplay(nullptr);
        ASSERT_NE(x, nullptr) << "needs a display";
        root = DefaultRootWindow(x);
    }
    void TearDown() override {
        for (const Atom name : monitors) XRRDeleteMonitor(x, root, name);
        for (const Window w : windows) XDestroyWindow(x, w);
        XCloseDisplay(x);
    }

    Window window(Window parent, int left, int top, unsigned width, unsigned height,
                  bool override_redirect = false, unsigned border = 0) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = override_redirect ? True : False;
        const Window w = XCreateWindow(x, parent, left, top, width, height, border, CopyFromParent,
                                       InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        if (parent == root) windows.push_back(w);
        return w;
    }
    // What a window manager puts on the application windows it manages.
    void managed(Window w) {
        const Atom wm_state = XInternAtom(x, "WM_STATE", False);
        const long state[2] = {1, 0};  // NormalState, no icon
        XChangeProperty(x, w, wm_state, wm_state, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(state), 2);
    }
    void cardinals(Window w, const char* name, std::vector<long> values) {
        XChangeProperty(x, w, XInternAtom(x, name, False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()),
                        static_cast<int>(values.size()));
    }
    void window_type(Window w, const char* type) {
        const Atom value = XInternAtom(x, type, False);
        XChangeProperty(x, w, XInternAtom(x, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    }

    Display* x = nullptr;
    Window root = 0;
    std::vector<Window> windows;
    std::vector<Atom> monitors;
};

std::string text(const platform::WindowFrame& f) {
    return std::to_string(f.x) + "," + std::to_string(f.y) + " " + std::to_string(f.width) + "x" +
           std::to_string(f.height);
}

TEST_F(X11Desktop, WindowFramesAreWhatTheUserSeesTopFirst) {
    // Framed by a compositing manager: the frame lies around the window.
    const Window framed = window(root, 100, 100, 300, 200);
    managed(framed);
    cardinals(framed, "_NET_FRAME_EXTENTS", {3, 4, 20, 5});
    // Reparented: the window manager's frame is the window; the extents of the
    // client inside are already part of it.
    const Window frame = window(root, 500, 50, 400, 300);
    const Window client = window(frame, 2, 22, 396, 276);
    managed(client);
    cardinals(client, "_NET_FRAME_EXTENTS", {2, 2, 22, 2});
    // Drawing its own frame, with a shadow around it that is not the window.
    const Window shadowed = window(root, 1000, 400, 240, 180);
    managed(shadowed);
    cardinals(shadowed, "_GTK_FRAME_EXTENTS", {10, 10, 8, 12});
    // With a border of its own.
    const Window bordered = window(root, 30, 700, 100, 50, false, 5);
    managed(bordered);
    // Not taken: ours (skipped), a menu, one nobody manages, one not mapped.
    const Window ours = window(root, 0, 0, 50, 50);
    managed(ours);
    const Window menu = window(root, 10, 10, 60, 60, true);
    managed(menu);
    const Window unmanaged = window(root, 20, 20, 70, 70);
    const Window hidden = window(root, 40, 40, 80, 80);
    managed(hidden);
    for (const Window w : {framed, client, frame, shadowed, bordered, ours, menu, unmanaged})
        XMapWindow(x, w);
    XSync(x, False);

    const auto frames = x11_top_level_windows(x, {ours});
    std::vector<std::string> got;
    for (const auto& f : frames) got.push_back(text(f));
    // Without a window manager each window stays where it was made: above the ones made before it.
    EXPECT_EQ(got, (std::vector<std::string>{"30,700 110x60", "1010,408 220x160", "500,50 400x300",
                                             "97,80 307x225"}));
}

TEST_F(X11Desktop, PopupMenusAreSeenWhileMapped) {
    const Window menu = window(root, 10, 10, 60, 60, true);
    window_type(menu, "_NET_WM_WINDOW_TYPE_POPUP_MENU");
    const Window tooltip = window(root, 200, 10, 60, 20, true);
    window_type(tooltip, "_NET_WM_WINDOW_TYPE_TOOLTIP");
    const Window unnamed = window(root, 300, 10, 60, 20, true);
    // Of a menu's type, but one the window manager places: not a popup over the desktop.
    const Window managed_menu = window(root, 400, 10, 60, 60);
    window_type(managed_menu, "_NET_WM_WINDOW_TYPE_MENU");
    for (const Window w : {tooltip, unnamed, managed_menu}) XMapWindow(x, w);
    XSync(x, False);
    EXPECT_FALSE(x11_popup_menu_showing(x));
    XMapWindow(x, menu);
    XSync(x, False);
    EXPECT_TRUE(x11_popup_menu_showing(x));
    XUnmapWindow(x, menu);
    XSync(x, False);
    EXPECT_FALSE(x11_popup_menu_showing(x));
}

TEST_F(X11Desktop, PointerIsInDesktopPixels) {
    for (const auto [px, py] : {std::pair{5, 7}, std::pair{1234, 567}}) {
        XWarpPointer(x, None, root, 0, 0, 0, 0, px, py);
        XSync(x, False);
        const auto at = x11_pointer_position(x);
        ASSERT_TRUE(at) << at.error();
        EXPECT_EQ(at.value().x, px);
        EXPECT_EQ(at.value().y, py);
    }
}

TEST_F(X11Desktop, MonitorsComeFromRandRIncludingOnesWithoutAnOutput) {
    XWindowAttributes screen{};
    ASSERT_NE(XGetWindowAttributes(x, root, &screen), 0);
    const auto before = x11_monitors(x);
    ASSERT_TRUE(before) << before.error();
    ASSERT_FALSE(before.value().empty());

    // Two virtual monitors side by side, as xrandr --setmonitor makes them (GDK lists neither).
    struct Wanted {
        const char* name;
        int left;
        int width;
        bool primary;
    };
    const Wanted wanted[] = {{"VOREL-LEFT", 0, screen.width / 2, true},
                             {"VOREL-RIGHT", screen.width / 2, screen.width - screen.width / 2, false}};
    for (const auto& w : wanted) {
        XRRMonitorInfo* info = XRRAllocateMonitor(x, 0);
        info->name = XInternAtom(x, w.name, False);
        info->primary = w.primary ? True : False;
        info->automatic = False;
        info->x = w.left;
        info->y = 0;
        info->width = w.width;
        info->height = screen.height;
        info->mwidth = 300;
        info->mheight = 200;
        XRRSetMonitor(x, root, info);
        monitors.push_back(info->name);
        XRRFreeMonitors(info);
    }
    XSync(x, False);
    const auto after = x11_monitors(x);
    ASSERT_TRUE(after) << after.error();
    for (const auto& w : wanted) {
        bool found = false;
        for (const auto& m : after.value()) {
            found =
                found || (m.x == w.left && m.y == 0 && m.width == static_cast<std::uint32_t>(w.width) &&
                          m.height == static_cast<std::uint32_t>(screen.height) && m.primary == w.primary);
        }
        EXPECT_TRUE(found) << w.name;
    }
}

// The overlay's grab holds the keyboard against every other client until released.
TEST_F(X11Desktop, OverlayKeyboardGrabHoldsUntilReleased) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkWidget* popup = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_resize(GTK_WINDOW(popup), 200, 100);
    EXPECT_EQ(grab_keyboard(popup), nullptr) << "a window not shown cannot take the keyboard";
    gtk_widget_show(popup);
    gdk_display_sync(gdk_display_get_default());
    while (gtk_events_pending()) gtk_main_iteration();
    GdkSeat* seat = grab_keyboard(popup);
    ASSERT_NE(seat, nullptr);
    gdk_display_sync(gdk_display_get_default());
    EXPECT_EQ(XGrabKeyboard(x, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), AlreadyGrabbed);
    release_keyboard(seat);
    gdk_display_sync(gdk_display_get_default());
    EXPECT_EQ(XGrabKeyboard(x, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
    XUngrabKeyboard(x, CurrentTime);
    gtk_widget_destroy(popup);
}

}  // namespace
}  // namespace vorel::linux_backend
