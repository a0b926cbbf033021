/*
 * Asks the X server for the monitors, the pointer, the frames of application windows and any open
 * popup menu, over a display the caller hands in. Window frames come from walking the root
 * window's children: client_of finds the application window inside each one, and cardinal_property
 * reads the extents that correct its rectangle. x11_when_popups_gone repeats
 * x11_popup_menu_showing from a GLib timer, so its callback runs later on the main loop and the
 * display must stay open until then. Lists that Xlib hands out are freed in the function that
 * asked for them.
 */
#include "platform/linux/shell/x11_desktop.hpp"

#include <array>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <glib.h>
// Xlib defines Status as a macro, which would rewrite our own Status type.
#undef Status

namespace vorel::linux_backend {
namespace {

// A window property of 32-bit items, or an empty list.
std::vector<long> cardinal_property(Display* x, Window window, const char* name, unsigned long count) {
    std::vector<long> out;
    // With True, XInternAtom makes no new atom: None means no client has used the name, so no
    // window can have the property.
    const Atom atom = XInternAtom(x, name, True);
    if (atom == None) return out;
    Atom actual = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, window, atom, 0, static_cast<long>(count), False, AnyPropertyType, &actual,
                           &format, &items, &after, &data) == Success &&
        data != nullptr) {
        // Xlib hands over 32-bit items as an array of long, even where long has 64 bits, hence the
        // cast below. A property with fewer items than asked for gives an empty list.
        if (format == 32 && items == count) {
            const auto* values = reinterpret_cast<const long*>(data);
            out.assign(values, values + items);
        }
        XFree(data);
    }
    return out;
}

bool has_property(Display* x, Window window, Atom atom) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // A length of zero fetches no value: the returned type alone tells whether the property
    // exists, as it is None for a missing one.
    if (XGetWindowProperty(x, window, atom, 0, 0, False, AnyPropertyType, &actual, &format, &items, &after,
                           &data) != Success) {
        return false;
    }
    if (data != nullptr) XFree(data);
    return actual != None;
}

// The application window a window manager's frame holds: the one that has
// WM_STATE, the frame itself or a few levels below it.
Window client_of(Display* x, Window window, Atom wm_state, int depth) {
    if (has_property(x, window, wm_state)) return window;
    // Depth counts the levels still to search below this window: a first call with 3 reaches from
    // a top-level window down to its great-grandchildren.
    if (depth == 0) return None;
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x, window, &root_return, &parent, &children, &count)) return None;
    Window found = None;
    // XQueryTree lists children bottom first, so counting down tries the topmost one first; the
    // search ends at the first client found.
    for (unsigned int i = count; i > 0 && found == None; --i)
        found = client_of(x, children[i - 1], wm_state, depth - 1);
    if (children != nullptr) XFree(children);
    return found;
}

}  // namespace

Result<std::vector<platform::MonitorRect>> x11_monitors(Display* x) {
    const Window root = DefaultRootWindow(x);
    std::vector<platform::MonitorRect> out;
    int count = 0;
    int event_base = 0;
    int error_base = 0;
    if (XRRQueryExtension(x, &event_base, &error_base)) {
        if (XRRMonitorInfo* list = XRRGetMonitors(x, root, True, &count)) {
            for (int i = 0; i < count; ++i) {
                out.push_back({list[i].x, list[i].y, static_cast<std::uint32_t>(list[i].width),
                               static_cast<std::uint32_t>(list[i].height), list[i].primary != 0});
            }
            XRRFreeMonitors(list);
        }
    }
    // The list is empty when RandR is missing, returns nothing or knows no active monitor; the
    // root window then stands in as one primary monitor at 0,0.
    if (out.empty()) {
        XWindowAttributes attrs{};
        if (XGetWindowAttributes(x, root, &attrs) == 0) return fail("Unable to read the root window.");
        out.push_back(
            {0, 0, static_cast<std::uint32_t>(attrs.width), static_cast<std::uint32_t>(attrs.height), true});
    }
    return out;
}

Result<platform::PointerPosition> x11_pointer_position(Display* x) {
    Window root_return = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int win_x = 0;
    int win_y = 0;
    unsigned int mask = 0;
    // Root coordinates are the virtual desktop's physical pixels.
    if (!XQueryPointer(x, DefaultRootWindow(x), &root_return, &child, &root_x, &root_y, &win_x, &win_y,
                       &mask)) {
        return fail("The pointer is on another screen.");
    }
    return platform::PointerPosition{root_x, root_y};
}

std::vector<platform::WindowFrame> x11_top_level_windows(Display* x, const std::set<unsigned long>& skip) {
    std::vector<platform::WindowFrame> out;
    const Atom wm_state = XInternAtom(x, "WM_STATE", True);
    if (wm_state == None) return out;  // no window manager has ever run: nothing is managed
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x, DefaultRootWindow(x), &root_return, &parent, &children, &count)) {
        // Bottom to top in the stacking order; the list is wanted the other way round.
        for (unsigned int i = count; i > 0; --i) {
            const Window top = children[i - 1];
            XWindowAttributes attrs{};
            if (!XGetWindowAttributes(x, top, &attrs)) continue;
            // The window manager leaves override-redirect windows (menus, tooltips) alone and
            // input-only windows draw nothing, so neither has a frame to report.
            if (attrs.map_state != IsViewable || attrs.override_redirect || attrs.c_class == InputOnly)
                continue;
            const Window client = client_of(x, top, wm_state, 3);
            // skip holds client windows, not the frames around them, so it can be checked only
            // once the client is found.
            if (client == None || skip.count(client) != 0) continue;
            // The position is the outer corner of the border, while width and height leave the
            // border out: x 100, width 800 and a border of 2 give a right edge of 904.
            long left = attrs.x;
            long upper = attrs.y;
            long right = attrs.x + attrs.width + 2L * attrs.border_width;
            long lower = attrs.y + attrs.height + 2L * attrs.border_width;
            if (client == top) {
                // Not reparented: a compositing manager draws the frame around it.
                const auto frame = cardinal_property(x, client, "_NET_FRAME_EXTENTS", 4);
                if (frame.size() == 4) {
                    // The extents come as left, right, top, bottom: a top edge at 200 with extents
                    // 4, 4, 30, 4 moves up to 170.
                    left -= frame[0];
                    right += frame[1];
                    upper -= frame[2];
                    lower += frame[3];
                }
            }
            // A window that draws its own frame also draws a shadow around it; the shadow is not the window.
            const auto shadow = cardinal_property(x, client, "_GTK_FRAME_EXTENTS", 4);
            if (shadow.size() == 4) {
                // Same order, opposite sign: a left edge at 74 with a shadow of 26 moves in to
                // 100.
                left += shadow[0];
                right -= shadow[1];
                upper += shadow[2];
                lower -= shadow[3];
            }
            // The extents are whatever the property says and may exceed the window; a negative
            // size would become a huge number in the unsigned casts below.
            if (right <= left || lower <= upper) continue;
            out.push_back(platform::WindowFrame{
                static_cast<std::int32_t>(left), static_cast<std::int32_t>(upper),
                static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(lower - upper)});
        }
    }
    if (children != nullptr) XFree(children);
    return out;
}

bool x11_popup_menu_showing(Display* x) {
    const Atom type_atom = XInternAtom(x, "_NET_WM_WINDOW_TYPE", True);
    // An entry is None when no client has used that type, hence the None check before the
    // comparison below.
    const std::array<Atom, 3> menu_types{XInternAtom(x, "_NET_WM_WINDOW_TYPE_POPUP_MENU", True),
                                         XInternAtom(x, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", True),
                                         XInternAtom(x, "_NET_WM_WINDOW_TYPE_MENU", True)};
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x, DefaultRootWindow(x), &root_return, &parent, &children, &count)) return false;
    bool showing = false;
    for (unsigned int i = 0; i < count && !showing; ++i) {
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(x, children[i], &attrs)) continue;
        if (attrs.map_state != IsViewable || !attrs.override_redirect) continue;
        if (type_atom == None) continue;
        Atom actual = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // A window may list several types in order of preference; up to eight are read, and one
        // menu type among them is enough.
        if (XGetWindowProperty(x, children[i], type_atom, 0, 8, False, XA_ATOM, &actual, &format, &items,
                               &after, &data) == Success &&
            data != nullptr) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            for (unsigned long k = 0; k < items; ++k) {
                for (const Atom menu : menu_types) showing = showing || (menu != None && atoms[k] == menu);
            }
            XFree(data);
        }
    }
    if (children != nullptr) XFree(children);
    return showing;
}

void x11_when_popups_gone(Display* x, std::function<void()> then) {
    // Owned by the timer source, whose destroy function deletes it when the source is removed.
    struct Wait {
        std::function<void()> then;
        Display* x;
        int polls = 0;
        int clear_polls = 0;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        +[](gpointer data) -> gboolean {
            auto* wait = static_cast<Wait*>(data);
            ++wait->polls;
            // One look that finds a menu starts the count again. With a menu up at looks 1 and 2
            // and gone from look 3, the count reaches 3 at look 5, about 100 ms in; with no menu
            // at all the callback still waits for three looks, about 60 ms.
            wait->clear_polls = x11_popup_menu_showing(wait->x) ? 0 : wait->clear_polls + 1;
            if (wait->clear_polls < 3 && wait->polls < 50) return G_SOURCE_CONTINUE;
            auto then = std::move(wait->then);
            wait->then = nullptr;
            then();
            return G_SOURCE_REMOVE;
        },
        new Wait{std::move(then), x}, +[](gpointer data) { delete static_cast<Wait*>(data); });
}

}  // namespace vorel::linux_backend
