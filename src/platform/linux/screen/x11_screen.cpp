#include "platform/linux/screen/x11_screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace vorel::linux_backend {
namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// XDestroyImage frees the pixel data too, which for a shared-memory image is
// the segment: detach it from the header first.
struct ImageDestroyer {
    void operator()(XImage* image) const {
        if (image != nullptr) XDestroyImage(image);
    }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

// Xlib reports protocol errors to one process-wide handler whose default ends
// the process. While a trap is set, errors are recorded instead. Only our own
// connection is read while it is set, so errors of other connections (GTK's)
// never reach it.
int g_trapped_error = 0;
int record_error(Display* /*display*/, XErrorEvent* event) {
    g_trapped_error = event->error_code;
    return 0;
}

class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) : m_display(display) {
        XSync(m_display, False);
        g_trapped_error = 0;
        m_previous = XSetErrorHandler(record_error);
    }
    ~ErrorTrap() {
        if (!m_finished) (void)finish();
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server to answer everything sent so far; true when it objected.
    bool finish() {
        if (m_finished) return g_trapped_error != 0;
        XSync(m_display, False);
        XSetErrorHandler(m_previous);
        m_finished = true;
        return g_trapped_error != 0;
    }

private:
    Display* m_display;
    int (*m_previous)(Display*, XErrorEvent*) = nullptr;
    bool m_finished = false;
};

// Grabs pass through the shared segment in bands of rows. A few MiB serve any
// screen, and a process grabbing once pays only for those pages: the first
// write to each fresh page costs the server more than copying the pixels.
constexpr std::size_t band_bytes = std::size_t{4} << 20;

class ServerGrab {
public:
    explicit ServerGrab(Display* display) : m_display(display) { XGrabServer(m_display); }
    ~ServerGrab() {
        XUngrabServer(m_display);
        XFlush(m_display);
    }
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

private:
    Display* m_display;
};

// How one channel sits in a pixel value.
struct Channel {
    unsigned shift = 0;
    unsigned bits = 0;
    unsigned long mask = 0;
};

Channel channel_of(unsigned long mask) {
    if (mask == 0) return {};
    return {static_cast<unsigned>(std::countr_zero(mask)), static_cast<unsigned>(std::popcount(mask)), mask};
}

std::uint8_t scale_to_8_bits(unsigned long pixel, const Channel& c) {
    if (c.bits == 0) return 0;
    const unsigned long v = (pixel & c.mask) >> c.shift;
    if (c.bits >= 8) return static_cast<std::uint8_t>(v >> (c.bits - 8));
    const unsigned long max = (1UL << c.bits) - 1;
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
}

// Byte position of a channel inside a 32-bit pixel in memory, or -1 when the
// channel is not one whole byte.
int byte_index(const Channel& c, int byte_order) {
    if (c.bits != 8 || c.shift % 8 != 0) return -1;
    const int index = static_cast<int>(c.shift / 8);
    return byte_order == LSBFirst ? index : 3 - index;
}

// The common case on every little-endian X server: B, G, R, X in memory.
void convert_bgrx_rows(const XImage& image, std::uint8_t* into, std::size_t stride) {
    const auto width = static_cast<std::size_t>(image.width);
    for (int y = 0; y < image.height; ++y) {
        const auto* src =
            reinterpret_cast<const std::uint8_t*>(image.data) + std::size_t(y) * image.bytes_per_line;
        std::uint8_t* dst = into + std::size_t(y) * stride;
        for (std::size_t i = 0; i < width; ++i) {
            dst[4 * i + 0] = src[4 * i + 2];
            dst[4 * i + 1] = src[4 * i + 1];
            dst[4 * i + 2] = src[4 * i + 0];
            dst[4 * i + 3] = 255;
        }
    }
}

// Writes the image's pixels as opaque RGBA, whatever the server's layout.
void convert_to_rgba(XImage& image, const Visual& visual, std::uint8_t* into, std::size_t stride) {
    const Channel r = channel_of(visual.red_mask);
    const Channel g = channel_of(visual.green_mask);
    const Channel b = channel_of(visual.blue_mask);
    if (image.bits_per_pixel == 32) {
        const int ri = byte_index(r, image.byte_order);
        const int gi = byte_index(g, image.byte_order);
        const int bi = byte_index(b, image.byte_order);
        if (ri == 2 && gi == 1 && bi == 0) return convert_bgrx_rows(image, into, stride);
        if (ri >= 0 && gi >= 0 && bi >= 0) {
            for (int y = 0; y < image.height; ++y) {
                const auto* src =
                    reinterpret_cast<const std::uint8_t*>(image.data) + std::size_t(y) * image.bytes_per_line;
                std::uint8_t* dst = into + std::size_t(y) * stride;
                for (int i = 0; i < image.width; ++i) {
                    dst[4 * i + 0] = src[4 * i + ri];
                    dst[4 * i + 1] = src[4 * i + gi];
                    dst[4 * i + 2] = src[4 * i + bi];
                    dst[4 * i + 3] = 255;
                }
            }
            return;
        }
    }
    // Anything else (16-bit colour, odd masks): slow but exact.
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* dst = into + std::size_t(y) * stride;
        for (int x = 0; x < image.width; ++x) {
            const unsigned long pixel = XGetPixel(&image, x, y);
            dst[4 * x + 0] = scale_to_8_bits(pixel, r);
            dst[4 * x + 1] = scale_to_8_bits(pixel, g);
            dst[4 * x + 2] = scale_to_8_bits(pixel, b);
            dst[4 * x + 3] = 255;
        }
    }
}

}  // namespace

struct X11ScreenCapture::State {
    SharedMemory shm_mode;
    DisplayPtr display;
    Window root = 0;
    Visual* visual = nullptr;
    int depth = 0;
    bool shm_available = false;
    bool last_shm = false;

    // The segment the server writes grabs into, kept between grabs and made
    // again when the screen changes size.
    XShmSegmentInfo segment{};
    std::size_t segment_size = 0;
    bool segment_attached = false;
    std::uint32_t segment_root_width = 0;
    std::uint32_t segment_root_height = 0;

    std::uint32_t root_width = 0;
    std::uint32_t root_height = 0;
    std::vector<platform::DisplayRect> displays;

    explicit State(SharedMemory mode) : shm_mode(mode) {}
    ~State() { release_segment(); }

    Result<void> open() {
        if (display) return {};
        display.reset(XOpenDisplay(nullptr));
        if (!display) return fail("Unable to open the X display.");
        const int screen = DefaultScreen(display.get());
        root = RootWindow(display.get(), screen);
        visual = DefaultVisual(display.get(), screen);
        depth = DefaultDepth(display.get(), screen);
        shm_available = shm_mode == SharedMemory::Auto && XShmQueryExtension(display.get()) == True;
        return {};
    }

    void release_segment() {
        if (segment_size == 0) return;
        if (segment_attached && display) {
            ErrorTrap trap(display.get());
            XShmDetach(display.get(), &segment);
            (void)trap.finish();
        }
        shmdt(segment.shmaddr);
        segment = {};
        segment_size = 0;
        segment_attached = false;
    }

    bool make_segment(std::size_t size) {
        release_segment();
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return false;
        void* addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        segment.shmid = id;
        segment.shmaddr = static_cast<char*>(addr);
        segment.readOnly = False;
        segment_size = size;
        ErrorTrap trap(display.get());
        XShmAttach(display.get(), &segment);
        segment_attached = !trap.finish();
        // Marked for removal now: it goes away once both sides detach, even if we crash.
        shmctl(id, IPC_RMID, nullptr);
        if (!segment_attached) {
            release_segment();
            return false;
        }
        segment_root_width = root_width;
        segment_root_height = root_height;
        return true;
    }

    // Grabs a rectangle of the root window that lies wholly inside it.
    Result<void> grab(int x, int y, unsigned width, unsigned height, std::uint8_t* into, std::size_t stride) {
        if (shm_available) {
            if (grab_shm(x, y, width, height, into, stride)) {
                last_shm = true;
                return {};
            }
            // A server that cannot reach our memory (remote, other namespace): stop trying.
            shm_available = false;
            release_segment();
        }
        last_shm = false;
        ErrorTrap trap(display.get());
        ImagePtr image(XGetImage(display.get(), root, x, y, width, height, AllPlanes, ZPixmap));
        if (trap.finish() || !image) return fail("Unable to read the screen.");
        convert_to_rgba(*image, *visual, into, stride);
        return {};
    }

    bool grab_shm(int x, int y, unsigned width, unsigned height, std::uint8_t* into, std::size_t stride) {
        ImagePtr probe(XShmCreateImage(display.get(), visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                                       &segment, width, 1));
        if (!probe) return false;
        const auto line = static_cast<std::size_t>(probe->bytes_per_line);
        const auto band = static_cast<unsigned>(std::clamp<std::size_t>(band_bytes / line, 1, height));
        if (line * band > segment_size && !make_segment(std::max(line * band, band_bytes))) return false;

        // Bands of one grab must show one moment of the screen.
        ServerGrab hold(display.get());
        for (unsigned top = 0; top < height; top += band) {
            const unsigned rows = std::min(band, height - top);
            ImagePtr image(XShmCreateImage(display.get(), visual, static_cast<unsigned>(depth), ZPixmap,
                                           nullptr, &segment, width, rows));
            if (!image) return false;
            image->data = segment.shmaddr;
            ErrorTrap trap(display.get());
            const Bool ok =
                XShmGetImage(display.get(), root, image.get(), x, y + static_cast<int>(top), AllPlanes);
            const bool failed = trap.finish() || ok == False;
            if (!failed) convert_to_rgba(*image, *visual, into + std::size_t{top} * stride, stride);
            image->data = nullptr;
            if (failed) return false;
        }
        return true;
    }
};

X11ScreenCapture::X11ScreenCapture(SharedMemory shm) : m_state(std::make_unique<State>(shm)) {}
X11ScreenCapture::~X11ScreenCapture() = default;

bool X11ScreenCapture::last_grab_used_shm() const {
    return m_state->last_shm;
}

Result<std::vector<platform::DisplayRect>> X11ScreenCapture::list_displays() {
    auto& s = *m_state;
    if (auto opened = s.open(); !opened) return std::move(opened).take_error();
    Display* d = s.display.get();

    Window root_return = 0;
    int gx = 0, gy = 0;
    unsigned gw = 0, gh = 0, border = 0, depth = 0;
    if (XGetGeometry(d, s.root, &root_return, &gx, &gy, &gw, &gh, &border, &depth) == 0) {
        return fail("Unable to read the screen size.");
    }
    s.root_width = gw;
    s.root_height = gh;
    // A segment made for another screen size is dropped; the next grab makes one that fits.
    if (s.segment_size != 0 && (s.segment_root_width != gw || s.segment_root_height != gh))
        s.release_segment();

    std::vector<platform::DisplayRect> displays;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(d, s.root, True, &count);
        for (int i = 0; i < count; ++i) {
            const auto& m = monitors[i];
            displays.push_back({m.x, m.y, static_cast<std::uint32_t>(std::max(m.width, 0)),
                                static_cast<std::uint32_t>(std::max(m.height, 0))});
        }
        if (monitors != nullptr) XRRFreeMonitors(monitors);
    }
    if (displays.empty()) displays.push_back({0, 0, gw, gh});
    s.displays = displays;
    return displays;
}

Result<bool> X11ScreenCapture::capture_area_into(std::size_t display_index, std::int32_t x, std::int32_t y,
                                                 std::uint32_t width, std::uint32_t height,
                                                 std::uint8_t* into, std::size_t stride) {
    auto& s = *m_state;
    if (!s.display || display_index >= s.displays.size()) return fail("Unknown display.");
    const auto& d = s.displays[display_index];

    // A monitor may be declared beyond the screen's edge; such parts have no
    // pixels and stay as they are (transparent on a fresh canvas).
    const std::int64_t ax = std::int64_t{d.x} + x;
    const std::int64_t ay = std::int64_t{d.y} + y;
    const std::int64_t x0 = std::max<std::int64_t>(ax, 0);
    const std::int64_t y0 = std::max<std::int64_t>(ay, 0);
    const std::int64_t x1 = std::min<std::int64_t>(ax + width, s.root_width);
    const std::int64_t y1 = std::min<std::int64_t>(ay + height, s.root_height);
    if (x1 <= x0 || y1 <= y0) return true;

    std::uint8_t* first = into + std::size_t(y0 - ay) * stride + std::size_t(x0 - ax) * 4;
    auto grabbed = s.grab(static_cast<int>(x0), static_cast<int>(y0), static_cast<unsigned>(x1 - x0),
                          static_cast<unsigned>(y1 - y0), first, stride);
    if (!grabbed) return std::move(grabbed).take_error();
    return true;
}

Result<platform::RgbaImage> X11ScreenCapture::capture_area(std::size_t display_index, std::int32_t x,
                                                           std::int32_t y, std::uint32_t width,
                                                           std::uint32_t height) {
    return platform::capture_area_in_rows(*this, display_index, x, y, width, height);
}

}  // namespace vorel::linux_backend
