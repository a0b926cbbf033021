/*
 * Grabs one fixed rectangle of the X root window into B, G, R, X frames, painting the pointer on
 * top when asked. create() opens a private connection, checks the region and the visual, then sets
 * up shared memory and Damage, both of which may be absent. Each grab() drains the queued events,
 * compares the pointer with the one last seen, and copies pixels unless Damage is active and
 * neither has changed. All of this goes through State, whose dirty flag and last-pointer fields
 * carry knowledge from one grab to the next, so grabs must not overlap.
 */
#include "platform/linux/record/x11_frame_source.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "recording/recorder.hpp"

namespace vorel::linux_backend {
namespace {

using recording::Frame;
using recording::Grab;
using recording::Pointer;
using recording::Region;

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct CursorImageFree {
    void operator()(XFixesCursorImage* image) const { XFree(image); }
};
using CursorImagePtr = std::unique_ptr<XFixesCursorImage, CursorImageFree>;

// Both rectangles are half-open, so ones that merely touch do not count: an area at x 100 with
// width 50 ends at 150 and misses a region that starts at 150. The sums are made in long because
// XRectangle's fields are 16-bit.
bool intersects(const XRectangle& a, const Region& r) {
    const long ax2 = long{a.x} + a.width;
    const long ay2 = long{a.y} + a.height;
    const long rx2 = long{r.x} + r.width;
    const long ry2 = long{r.y} + r.height;
    return a.x < rx2 && r.x < ax2 && a.y < ry2 && r.y < ay2;
}

}  // namespace

// Owns every X and shared memory resource of the source. It may be destroyed half built, since
// create() can return early and open_shm() can stop midway, so the zero, null and false defaults
// here mean "not acquired".
struct X11FrameSource::State {
    DisplayPtr display;
    Window root = 0;
    Region region;
    Pointer pointer = Pointer::Drawn;

    bool use_shm = false;
    XShmSegmentInfo segment{};
    XImage* image = nullptr;
    bool attached = false;

    // Base number the server assigns to the Damage extension's events; read_events() adds
    // XDamageNotify to it to recognise them.
    int damage_event = 0;
    Damage damage = 0;
    bool dirty = true;  // the first grab always reads the screen

    int fixes_event = 0;
    bool fixes = false;
    // Where the pointer was drawn last: moving it changes the frame even
    // when nothing under it did.
    int last_pointer_x = -1;
    // These fields are refreshed at each look at the pointer, even when it is outside the region,
    // so the next comparison is against the latest look.
    int last_pointer_y = -1;
    unsigned long last_cursor_serial = 0;
    bool last_pointer_inside = false;

    // The server is told to let go first, and XSync waits until it has, before the local mapping
    // is dropped. The display member closes after this body has run, so the connection is still
    // usable here.
    ~State() {
        if (display) {
            if (damage != 0) XDamageDestroy(display.get(), damage);
            if (attached) XShmDetach(display.get(), &segment);
            XSync(display.get(), False);
        }
        if (image != nullptr) {
            image->data = nullptr;  // the segment is ours to free, not XDestroyImage's
            XDestroyImage(image);
        }
        if (segment.shmaddr != nullptr) shmdt(segment.shmaddr);
    }

    // Needs display and region to be set already, because the image is sized from them. On failure
    // it leaves what it had acquired in the members for ~State() to release, and the caller falls
    // back to XGetImage.
    Result<void> open_shm() {
        int major = 0;
        int minor = 0;
        Bool pixmaps = False;
        if (XShmQueryVersion(display.get(), &major, &minor, &pixmaps) == False) return fail("no MIT-SHM");
        const int screen = DefaultScreen(display.get());
        image = XShmCreateImage(display.get(), DefaultVisual(display.get(), screen),
                                static_cast<unsigned>(DefaultDepth(display.get(), screen)), ZPixmap, nullptr,
                                &segment, region.width, region.height);
        if (image == nullptr) return fail("no shared image");
        // The size uses the image's own bytes_per_line, since Xlib chooses the row padding.
        const std::size_t size = static_cast<std::size_t>(image->bytes_per_line) * region.height;
        segment.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (segment.shmid < 0) return fail("no shared segment");
        void* address = shmat(segment.shmid, nullptr, 0);
        // Marked for removal at once: the segment goes when both sides detach,
        // even if this process dies.
        shmctl(segment.shmid, IPC_RMID, nullptr);
        // Checked after the removal mark, so a segment that could not be mapped is still removed.
        // shmaddr stays null in that case and ~State() does not try to detach it.
        if (address == reinterpret_cast<void*>(-1)) return fail("shared segment not mapped");
        segment.shmaddr = image->data = static_cast<char*>(address);
        segment.readOnly = False;
        if (XShmAttach(display.get(), &segment) == False) return fail("shared segment not attached");
        attached = true;
        XSync(display.get(), False);
        return {};
    }

    // Reads the pending events: damage inside the region, or the screen changing size.
    Result<void> read_events() {
        // XPending does not block, so a quiet screen costs no waiting. The whole queue is drained
        // because one change can produce many rectangles and a single hit is enough to set dirty.
        while (XPending(display.get()) > 0) {
            XEvent event;
            XNextEvent(display.get(), &event);
            if (damage != 0 && event.type == damage_event + XDamageNotify) {
                const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
                if (intersects(notify.area, region)) dirty = true;
            } else if (event.type == ConfigureNotify && event.xconfigure.window == root) {
                const auto right = std::int64_t{region.x} + region.width;
                const auto bottom = std::int64_t{region.y} + region.height;
                // A region at x 1000 with width 920 reaches 1920: it survives a resize to 1920
                // pixels wide and fails at 1919. Reading outside the root would be an X error.
                if (right > event.xconfigure.width || bottom > event.xconfigure.height) {
                    return fail("The screen changed size and no longer holds the recorded region.");
                }
                dirty = true;
            }
        }
        return {};
    }

    // Whether the drawn pointer differs from the last frame's.
    CursorImagePtr pointer_image(bool& changed) {
        changed = false;
        // With no cursor to draw, changed stays false, so the pointer never forces a grab.
        if (pointer == Pointer::Hidden || !fixes) return nullptr;
        CursorImagePtr cursor(XFixesGetCursorImage(display.get()));
        if (!cursor) return nullptr;
        // x and y are the hotspot in root coordinates; subtracting xhot and yhot gives the corner
        // of the cursor image.
        const int left = cursor->x - cursor->xhot;
        const int top = cursor->y - cursor->yhot;
        const bool inside =
            left < region.x + static_cast<int>(region.width) && left + cursor->width > region.x &&
            top < region.y + static_cast<int>(region.height) && top + cursor->height > region.y;
        // Movement wholly outside the region is ignored. A pointer that has just left still counts
        // as a change although null is returned: the next frame is then read without it, which
        // erases the old drawing. The serial catches a new shape at an unmoved position.
        if (inside || last_pointer_inside) {
            changed = inside != last_pointer_inside || cursor->x != last_pointer_x ||
                      cursor->y != last_pointer_y || cursor->cursor_serial != last_cursor_serial;
        }
        last_pointer_inside = inside;
        last_pointer_x = cursor->x;
        last_pointer_y = cursor->y;
        last_cursor_serial = cursor->cursor_serial;
        return inside ? std::move(cursor) : nullptr;
    }

    // Blends the cursor over the frame, clipped to its edges. With the hotspot at x 102, xhot 4
    // and region.x 100, left is -2, so the cursor's columns 0 and 1 are skipped and column 2 lands
    // on frame column 0.
    void draw_pointer(const XFixesCursorImage& cursor, Frame& frame) const {
        const int left = cursor.x - cursor.xhot - region.x;
        const int top = cursor.y - cursor.yhot - region.y;
        for (int cy = 0; cy < cursor.height; ++cy) {
            const int y = top + cy;
            if (y < 0 || y >= static_cast<int>(frame.height)) continue;
            std::uint8_t* row = frame.pixels.data() + static_cast<std::size_t>(y) * frame.stride;
            for (int cx = 0; cx < cursor.width; ++cx) {
                const int x = left + cx;
                if (x < 0 || x >= static_cast<int>(frame.width)) continue;
                // 32 bits of premultiplied ARGB in each (possibly 64-bit) long.
                const auto argb = static_cast<std::uint32_t>(cursor.pixels[cy * cursor.width + cx]);
                const std::uint32_t alpha = argb >> 24;
                if (alpha == 0) continue;
                std::uint8_t* px = row + std::size_t(x) * 4;
                // The cursor's colours are already multiplied by alpha, so only the screen pixel
                // is scaled, with 127 added for rounding. For alpha 128, a cursor blue of 128 over
                // a screen blue of 200 gives 128 + (200 * 127 + 127) / 255 = 228.
                const std::uint32_t keep = 255 - alpha;
                px[0] = static_cast<std::uint8_t>((argb & 0xff) + (px[0] * keep + 127) / 255);
                px[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xff) + (px[1] * keep + 127) / 255);
                px[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xff) + (px[2] * keep + 127) / 255);
            }
        }
    }

    // Overwrites the whole frame, including any pointer drawn earlier, so draw_pointer() has to
    // come after it. The frame must already have the region's size.
    Result<void> read_pixels(Frame& frame) {
        XImage* from = nullptr;
        XImage* fetched = nullptr;
        if (use_shm) {
            // The width and height come from image, created at the region's size; the call returns
            // once the server has filled the segment.
            if (XShmGetImage(display.get(), root, image, region.x, region.y, AllPlanes) == False) {
                return fail("The screen could not be read.");
            }
            from = image;
        } else {
            fetched = XGetImage(display.get(), root, region.x, region.y, region.width, region.height,
                                AllPlanes, ZPixmap);
            if (fetched == nullptr) return fail("The screen could not be read.");
            from = fetched;
        }
        const std::size_t row_bytes = std::size_t{region.width} * 4;
        // Copied row by row because the X image and the frame may pad their rows differently.
        for (std::uint32_t y = 0; y < region.height; ++y) {
            std::memcpy(frame.pixels.data() + y * frame.stride,
                        from->data + static_cast<std::size_t>(from->bytes_per_line) * y, row_bytes);
        }
        if (fetched != nullptr) XDestroyImage(fetched);
        return {};
    }
};

Result<std::unique_ptr<X11FrameSource>> X11FrameSource::create(const Region& region, Pointer pointer) {
    auto state = std::make_unique<State>();
    state->display.reset(XOpenDisplay(nullptr));
    if (!state->display) return fail("Unable to open the X display.");
    Display* display = state->display.get();
    const int screen = DefaultScreen(display);
    state->root = RootWindow(display, screen);
    state->pointer = pointer;

    XWindowAttributes root_attrs{};
    XGetWindowAttributes(display, state->root, &root_attrs);
    // The sums are 64-bit so that a large width cannot wrap round and pass the test.
    if (region.width == 0 || region.height == 0 || region.x < 0 || region.y < 0 ||
        std::int64_t{region.x} + region.width > root_attrs.width ||
        std::int64_t{region.y} + region.height > root_attrs.height) {
        return fail("The region to record is not inside the screen.");
    }
    const Visual* visual = DefaultVisual(display, screen);
    // Frames are B, G, R, X: the layout of every 24- and 32-bit TrueColor
    // visual on a little-endian server. Anything else is refused plainly.
    const int depth = DefaultDepth(display, screen);
    if ((depth != 24 && depth != 32) || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 ||
        visual->blue_mask != 0xff || ImageByteOrder(display) != LSBFirst) {
        return fail("Recording needs a 24-bit colour screen.");
    }
    // Must be set before open_shm(), which sizes the image from it. A failure there is not fatal:
    // use_shm stays false and read_pixels() fetches each image over the connection.
    state->region = region;
    state->use_shm = state->open_shm().ok();

    int error_base = 0;
    // Without the extension damage stays 0, and grab() then reads the screen on each call.
    if (XDamageQueryExtension(display, &state->damage_event, &error_base) != False) {
        // Raw rectangles: no subtract round trip per frame, and each event says
        // whether it touches the region.
        state->damage = XDamageCreate(display, state->root, XDamageReportRawRectangles);
    }
    int fixes_error = 0;
    state->fixes = XFixesQueryExtension(display, &state->fixes_event, &fixes_error) != False;
    // Asks for the root's ConfigureNotify events, from which read_events() learns of a new screen
    // size.
    XSelectInput(display, state->root, StructureNotifyMask);
    XSync(display, False);
    return std::unique_ptr<X11FrameSource>(new X11FrameSource(std::move(state)));
}

X11FrameSource::X11FrameSource(std::unique_ptr<State> state) : m_state(std::move(state)) {}
X11FrameSource::~X11FrameSource() = default;

Region X11FrameSource::region() const {
    return m_state->region;
}
bool X11FrameSource::damage_driven() const {
    return m_state->damage != 0;
}
bool X11FrameSource::shared_memory() const {
    return m_state->use_shm;
}

Result<Grab> X11FrameSource::grab(Frame& into) {
    State& s = *m_state;
    if (into.width != s.region.width || into.height != s.region.height)
        into.allocate(s.region.width, s.region.height);
    if (auto events = s.read_events(); !events) return std::move(events).take_error();
    bool pointer_changed = false;
    // Called even when the screen is known to be dirty, because it also supplies the cursor to
    // draw and records its position for the next comparison.
    auto cursor = s.pointer_image(pointer_changed);
    if (s.damage != 0 && !s.dirty && !pointer_changed) return Grab::Unchanged;
    // Cleared before the pixels are read: damage that happens during the copy arrives as a later
    // event and sets it again, so that change is not lost. Without Damage it stays true.
    s.dirty = s.damage == 0;
    // The time stamp is the midpoint of the read: a request begun at 1000 ns and finished at 5000
    // ns is stamped 3000.
    const std::int64_t before = recording::steady_now_ns();
    if (auto read = s.read_pixels(into); !read) return std::move(read).take_error();
    // The server copies the pixels somewhere between request and reply.
    into.captured_ns = before + (recording::steady_now_ns() - before) / 2;
    if (cursor) s.draw_pointer(*cursor, into);
    return Grab::Captured;
}

}  // namespace vorel::linux_backend
