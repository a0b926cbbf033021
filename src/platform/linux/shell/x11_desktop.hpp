#pragma once

#include <functional>
#include <set>
#include <vector>

#include "platform/window_system.hpp"
#include "support/result.hpp"

typedef struct _XDisplay Display;

namespace vorel::linux_backend {

// What the X11 desktop shows, asked of the X server itself: nothing here needs
// a window of ours or a web view.

// The monitors as RandR has them, configured virtual monitors included (GDK
// leaves out a monitor without an output); the root window where RandR has none.
Result<std::vector<platform::MonitorRect>> x11_monitors(Display* x);

// The pointer in the virtual desktop's physical pixels.
Result<platform::PointerPosition> x11_pointer_position(Display* x);

// The frames of the mapped application windows, top of the stack first, as
// the user sees them: the window manager's frame around a reparented window,
// _NET_FRAME_EXTENTS around one a compositor frames, without the shadow of one
// that draws its own (_GTK_FRAME_EXTENTS). Windows whose client is in skip
// are left out. A window that goes away meanwhile raises an X error: trap them.
std::vector<platform::WindowFrame> x11_top_level_windows(Display* x, const std::set<unsigned long>& skip);

// Whether a popup menu (a GTK or Qt menu, ours or a tray host's) is mapped:
// override-redirect windows of a menu type.
bool x11_popup_menu_showing(Display* x);

// Calls then once no popup menu has shown for three looks in a row, 20 ms
// apart (the windows it uncovered get time to repaint), or after a second
// whatever shows. Runs on the GLib main loop.
void x11_when_popups_gone(Display* x, std::function<void()> then);

}  // namespace vorel::linux_backend
