/*
 * Copies each monitor's pixels out of the compositor into shared memory and assembles them into
 * one RGBA picture. Creation binds the copy manager and shared memory over GDK's connection, but
 * on a private event queue, so waiting here does not run GDK's handlers. A take then goes in fixed
 * steps: refresh the outputs, request a frame for each monitor, wait for the buffer layouts,
 * supply buffers, wait for the pixels, and convert. Listeners only record what arrived in the
 * Output and Copy objects, whose addresses must therefore stay put; the waiting loop reads those
 * records. Any step that fails abandons the whole picture.
 */
#include "platform/linux/screen/wlr_screencopy.hpp"

#include <fcntl.h>
#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/linux/glib/gdk_monitors.hpp"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace vorel::linux_backend {
namespace {

// Applies to each of the two waits of a take separately, not to their sum.
constexpr int answer_timeout_ms = 1000;
constexpr const char* unavailable = "The compositor's screen copy is not available for this desktop.";

// wl_shm formats: the 32-bit ones, as little-endian words.
constexpr std::uint32_t format_argb8888 = 0;
constexpr std::uint32_t format_xrgb8888 = 1;
constexpr std::uint32_t format_abgr8888 = 0x34324241;
constexpr std::uint32_t format_xbgr8888 = 0x34324258;
constexpr std::uint32_t flag_y_invert = 1;

// Our own binding of each output, for its transform, which GDK does not tell.
struct Output {
    // The registry's number for the output: needed to bind it, and to find it again when it is
    // removed.
    std::uint32_t global = 0;
    // Null until the next take binds it.
    wl_output* proxy = nullptr;
    int transform = 0;
};

// One output being copied: its shared-memory buffer, and what the compositor said.
struct Copy {
    zwlr_screencopy_frame_v1* frame = nullptr;
    wl_buffer* buffer = nullptr;
    // mmap reports failure with MAP_FAILED, not null, so that value marks a mapping that does not
    // exist.
    void* pixels = MAP_FAILED;
    std::size_t size = 0;
    std::uint32_t format = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::uint32_t flags = 0;
    bool described = false;
    bool ready = false;
    bool failed = false;
    // Borrowed from the State, so the destructor leaves it alone.
    wl_shm* shm = nullptr;

    // Runs on early returns too, with any part possibly unset. Destroying the frame also ends its
    // events, which would otherwise be written into a freed Copy.
    ~Copy() {
        if (frame != nullptr) zwlr_screencopy_frame_v1_destroy(frame);
        if (buffer != nullptr) wl_buffer_destroy(buffer);
        if (pixels != MAP_FAILED) munmap(pixels, size);
    }
};

// Format names read from the word's high byte down, memory from its low byte up: ABGR lies as R,
// G, B, A and needs no swap, while ARGB lies as B, G, R, A.
bool rgb_first(std::uint32_t format) { return format == format_abgr8888 || format == format_xbgr8888; }

}  // namespace

struct WlrScreencopy::State {
    wl_display* display = nullptr;
    wl_event_queue* queue = nullptr;
    wl_display* wrapper = nullptr;
    wl_registry* registry = nullptr;
    zwlr_screencopy_manager_v1* manager = nullptr;
    wl_shm* shm = nullptr;
    std::vector<std::unique_ptr<Output>> outputs;  // listeners hold their addresses

    // Objects go before the queue they are attached to. The display is GDK's connection and stays
    // open.
    ~State() {
        for (auto& o : outputs) {
            if (o->proxy != nullptr) wl_output_destroy(o->proxy);
        }
        if (manager != nullptr) zwlr_screencopy_manager_v1_destroy(manager);
        if (shm != nullptr) wl_shm_destroy(shm);
        if (registry != nullptr) wl_registry_destroy(registry);
        if (wrapper != nullptr) wl_proxy_wrapper_destroy(wrapper);
        if (queue != nullptr) wl_event_queue_destroy(queue);
    }

    // Dispatches this object's own queue until `done`, the deadline, or a
    // broken connection. GDK's events read meanwhile wait in GDK's queue.
    bool dispatch_until(const std::function<bool()>& done, int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            // Events already queued are handled before the condition and the deadline are looked
            // at, so an answer that has arrived counts even if time has just run out.
            if (wl_display_dispatch_queue_pending(display, queue) < 0) return false;
            if (done()) return true;
            // Preparing a read is refused while our queue holds events; they are dispatched until
            // it is empty.
            while (wl_display_prepare_read_queue(display, queue) != 0) {
                if (wl_display_dispatch_queue_pending(display, queue) < 0) return false;
            }
            // The requests may still sit in the client's buffer, and the compositor cannot answer
            // what it has not received.
            wl_display_flush(display);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            // A prepared read must end in a read or a cancel. Leaving it open would block other
            // threads that read this connection.
            if (left <= 0) {
                wl_display_cancel_read(display);
                return false;
            }
            pollfd fd{wl_display_get_fd(display), POLLIN, 0};
            const int polled = poll(&fd, 1, static_cast<int>(left));
            if (polled <= 0) {
                wl_display_cancel_read(display);
                // A signal only interrupted the wait: go round again with the time that is left.
                if (polled < 0 && errno == EINTR) continue;
                return false;
            }
            // This only sorts events into their queues; the handlers run at the top of the next
            // round.
            if (wl_display_read_events(display) < 0) return false;
        }
    }

    // Unlike dispatch_until, this waits with no time limit. When it returns true, the events the
    // compositor sent in answer to earlier requests have been handled.
    bool roundtrip() { return wl_display_roundtrip_queue(display, queue) >= 0; }
};

namespace {

// Only the transform is kept, but libwayland needs a handler for each event it may deliver. The
// last two entries exist only where the header's listener struct has them.
const wl_output_listener output_listener{
    [](void* data, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
       int32_t transform) { static_cast<Output*>(data)->transform = transform; },
    [](void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {},
    [](void*, wl_output*) {},
    [](void*, wl_output*, int32_t) {},
#ifdef WL_OUTPUT_NAME_SINCE_VERSION
    [](void*, wl_output*, const char*) {},
    [](void*, wl_output*, const char*) {},
#endif
};

// Describes, flags, then ready or failed. The manager is bound at version 1, so events added by
// later protocol versions are not sent and need no handler.
const zwlr_screencopy_frame_v1_listener frame_listener{
    [](void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width, uint32_t height, uint32_t stride) {
        auto* c = static_cast<Copy*>(data);
        c->format = format;
        c->width = width;
        c->height = height;
        c->stride = stride;
        c->described = true;
    },
    [](void* data, zwlr_screencopy_frame_v1*, uint32_t flags) { static_cast<Copy*>(data)->flags = flags; },
    [](void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) { static_cast<Copy*>(data)->ready = true; },
    [](void* data, zwlr_screencopy_frame_v1*) { static_cast<Copy*>(data)->failed = true; },
};

// Room in shared memory for the copy the compositor described.
bool make_buffer(Copy& c) {
    // Protocol sizes are signed 32-bit, so a larger buffer could not be described. A 1920x1080
    // copy with a stride of 7680 takes 8,294,400 bytes. On any failure below, the Copy's
    // destructor releases what was already made.
    if (c.width == 0 || c.height == 0 || c.stride < c.width * 4 ||
        std::uint64_t{c.stride} * c.height > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    c.size = std::size_t{c.stride} * c.height;
    const int fd = memfd_create("vorel-screencopy", MFD_CLOEXEC);
    if (fd < 0) return false;
    if (ftruncate(fd, static_cast<off_t>(c.size)) != 0) {
        close(fd);
        return false;
    }
    c.pixels = mmap(nullptr, c.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (c.pixels == MAP_FAILED) {
        close(fd);
        return false;
    }
    wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, static_cast<int32_t>(c.size));
    c.buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<int32_t>(c.width), static_cast<int32_t>(c.height),
                                         static_cast<int32_t>(c.stride), c.format);
    // The buffer keeps the pool's memory alive, and our mapping outlasts the descriptor, so both
    // can go now.
    wl_shm_pool_destroy(pool);
    close(fd);
    return c.buffer != nullptr;
}

}  // namespace

WlrScreencopy::WlrScreencopy(std::unique_ptr<State> state) : m_state(std::move(state)) {}
WlrScreencopy::~WlrScreencopy() = default;

// Gives null, with everything bound so far released by State's destructor, unless both the copy
// manager and shared memory were announced.
std::unique_ptr<WlrScreencopy> WlrScreencopy::create(GdkDisplay* display) {
    if (display == nullptr || display_kind(display) != DisplayKind::Wayland) return nullptr;
    auto s = std::make_unique<State>();
    s->display = gdk_wayland_display_get_wl_display(display);
    if (s->display == nullptr) return nullptr;
    s->queue = wl_display_create_queue(s->display);
    s->wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(s->display));
    // Must come before the registry is made: new objects inherit the queue of the proxy they are
    // created from, and here that has to be ours.
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(s->wrapper), s->queue);
    s->registry = wl_display_get_registry(s->wrapper);
    static const wl_registry_listener registry_listener{
        [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
            auto* st = static_cast<State*>(data);
            const std::string_view wanted(interface);
            if (wanted == zwlr_screencopy_manager_v1_interface.name && st->manager == nullptr) {
                st->manager = static_cast<zwlr_screencopy_manager_v1*>(
                    wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, 1));
            } else if (wanted == wl_shm_interface.name && st->shm == nullptr) {
                st->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
            } else if (wanted == wl_output_interface.name && version >= 2) {
                // Only noted here; take() binds it.
                st->outputs.push_back(std::make_unique<Output>(Output{name}));
            }
        },
        [](void* data, wl_registry*, uint32_t name) {
            auto* st = static_cast<State*>(data);
            for (auto it = st->outputs.begin(); it != st->outputs.end(); ++it) {
                // The list owns the Output its listener writes to, so the proxy is destroyed
                // before the entry is erased.
                if ((*it)->global != name) continue;
                if ((*it)->proxy != nullptr) wl_output_destroy((*it)->proxy);
                st->outputs.erase(it);
                return;
            }
        },
    };
    wl_registry_add_listener(s->registry, &registry_listener, s.get());
    // One roundtrip is enough for the registry to announce all present globals.
    if (!s->roundtrip() || s->manager == nullptr || s->shm == nullptr) return nullptr;
    // Ownership moves but the State stays at its address, which the registry listener holds.
    return std::unique_ptr<WlrScreencopy>(new WlrScreencopy(std::move(s)));
}

// Works only from what was gathered in this call, apart from the bound outputs. The vectors of
// monitors, rectangles and copies run in parallel: index i is the same monitor in each.
Result<DesktopPicture> WlrScreencopy::take() {
    State& s = *m_state;
    // Outputs announced since the last picture are bound now, and all report their state.
    if (!s.roundtrip()) return fail(unavailable);
    for (auto& o : s.outputs) {
        if (o->proxy != nullptr) continue;
        o->proxy = static_cast<wl_output*>(wl_registry_bind(s.registry, o->global, &wl_output_interface, 2));
        wl_output_add_listener(o->proxy, &output_listener, o.get());
    }
    // The newly bound outputs send their transform during this second roundtrip. Without it they
    // would still hold the initial 0 and pass for unturned.
    if (!s.roundtrip()) return fail(unavailable);

    const auto monitors = logical_monitors(gdk_display_get_default());
    const auto rects = in_desktop_pixels(monitors);
    if (monitors.empty()) return fail(unavailable);
    const auto span = span_of(rects);
    const std::int64_t left = span.left;
    const std::int64_t top = span.top;
    // At most 2^28 pixels, which at four bytes each is 1 GiB.
    if (span.width <= 0 || span.height <= 0 || span.width * span.height > (std::int64_t{1} << 28))
        return fail(unavailable);

    // A turned or mirrored output would come sideways or upside down: the
    // portal's picture has it the right way.
    for (const auto& o : s.outputs) {
        if (o->transform != WL_OUTPUT_TRANSFORM_NORMAL) return fail(unavailable);
    }
    std::vector<std::unique_ptr<Copy>> copies;
    GdkDisplay* gdk = gdk_display_get_default();
    for (const auto& m : monitors) {
        GdkMonitor* monitor = gdk_display_get_monitor(gdk, m.index);
        // GDK's proxy for the output, not ours: it is on the same connection, and it ties the copy
        // to the monitor whose rectangle is used.
        wl_output* output = monitor != nullptr ? gdk_wayland_monitor_get_wl_output(monitor) : nullptr;
        if (output == nullptr) return fail(unavailable);
        auto c = std::make_unique<Copy>();
        c->shm = s.shm;
        // The 0 leaves the mouse pointer out of the copy.
        c->frame = zwlr_screencopy_manager_v1_capture_output(s.manager, 0, output);
        zwlr_screencopy_frame_v1_add_listener(c->frame, &frame_listener, c.get());
        copies.push_back(std::move(c));
    }
    // All outputs are copied at once: each waits for its next frame.
    const auto all = [&copies](auto what) {
        // A failed copy counts as finished, so a refusal ends the wait at once instead of using up
        // the time. The loops after each wait check for it.
        return std::all_of(copies.begin(), copies.end(), [&](const auto& c) { return c->failed || what(*c); });
    };
    if (!s.dispatch_until([&] { return all([](const Copy& c) { return c.described; }); }, answer_timeout_ms))
        return fail(unavailable);
    for (auto& c : copies) {
        const bool usable = c->format == format_argb8888 || c->format == format_xrgb8888 ||
                            c->format == format_abgr8888 || c->format == format_xbgr8888;
        // The failure check comes first, since a copy that failed may never have been described.
        if (c->failed || !usable || !make_buffer(*c)) return fail(unavailable);
        zwlr_screencopy_frame_v1_copy(c->frame, c->buffer);
    }
    if (!s.dispatch_until([&] { return all([](const Copy& c) { return c.ready; }); }, answer_timeout_ms))
        return fail(unavailable);

    DesktopPicture desktop;
    platform::DecodedImage& picture = desktop.picture;
    picture = {static_cast<std::uint32_t>(span.width), static_cast<std::uint32_t>(span.height), {}};
    // All zero is transparent black, which remains wherever no monitor covers the spanned
    // rectangle.
    picture.rgba.assign(std::size_t{picture.width} * picture.height * 4, 0);
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const Copy& c = *copies[i];
        if (c.failed) return fail(unavailable);
        const auto& r = rects[i];
        // The grid is at the largest whole scale GDK knows, which is at least
        // the monitor's own (GDK rounds a fractional scale up): a copy larger
        // than its place on the grid is not what this code understands.
        if (c.width > r.width || c.height > r.height) return fail(unavailable);
        const bool one_to_one = c.width == r.width && c.height == r.height;
        const auto* source = static_cast<const std::uint8_t*>(c.pixels);
        const bool swap = !rgb_first(c.format);
        // Rows of an inverted copy are stored bottom up: with a height of 1080, row 0 is read from
        // stored row 1079.
        auto source_row = [&](std::uint32_t sy) {
            return source + std::size_t{c.stride} * ((c.flags & flag_y_invert) ? c.height - 1 - sy : sy);
        };
        auto convert = [swap](const std::uint8_t* p, std::uint8_t* out) {
            out[0] = swap ? p[2] : p[0];
            out[1] = p[1];
            out[2] = swap ? p[0] : p[2];
            // The source's fourth byte is ignored, since in the X formats it carries no meaning.
            out[3] = 255;
        };
        std::shared_ptr<platform::RgbaImage> own;
        // Kept upright and converted at its own size; the enlargement below reads from it, so each
        // pixel is converted once.
        if (!one_to_one) {
            own = std::make_shared<platform::RgbaImage>();
            own->width = c.width;
            own->height = c.height;
            own->pixels.resize(std::size_t{c.width} * c.height * 4);
            for (std::uint32_t y = 0; y < c.height; ++y) {
                const std::uint8_t* in = source_row(y);
                std::uint8_t* out = own->pixels.data() + std::size_t{y} * c.width * 4;
                for (std::uint32_t x = 0; x < c.width; ++x) convert(in + std::size_t{x} * 4, out + std::size_t{x} * 4);
            }
        }
        // Nearest pixel onto the grid: for a whole factor each pixel becomes a
        // block, which shown scaled down again gives it back.
        std::vector<std::uint32_t> columns(r.width);
        // Source column for each grid column, rounded down, the product taken in 64 bits. From
        // 1920 to 3840, columns 0 to 3 read 0, 0, 1, 1; from 2880 to 3840 they read 0, 0, 1, 2.
        for (std::uint32_t x = 0; x < r.width; ++x)
            columns[x] = static_cast<std::uint32_t>(std::uint64_t{x} * c.width / r.width);
        for (std::uint32_t y = 0; y < r.height; ++y) {
            const auto sy = static_cast<std::uint32_t>(std::uint64_t{y} * c.height / r.height);
            // Rectangles may start at negative positions, so the span's corner is subtracted
            // first. With left at -1920, a monitor at x = 0 starts 1920 pixels into the row.
            std::uint8_t* out = picture.rgba.data() +
                                (std::size_t(r.y - top + y) * picture.width + std::size_t(r.x - left)) * 4;
            if (own) {
                const std::uint8_t* in = own->pixels.data() + std::size_t{sy} * c.width * 4;
                for (std::uint32_t x = 0; x < r.width; ++x)
                    std::memcpy(out + std::size_t{x} * 4, in + std::size_t{columns[x]} * 4, 4);
            } else {
                // Sizes are equal here, so sy is y and columns need no lookup.
                const std::uint8_t* in = source_row(sy);
                for (std::uint32_t x = 0; x < r.width; ++x) convert(in + std::size_t{x} * 4, out + std::size_t{x} * 4);
            }
        }
        // The rectangle is the monitor's place on the desktop grid, not shifted by the span's
        // corner, while the image with it has the smaller size of the copy.
        if (own) desktop.own.push_back({{r.x, r.y, r.width, r.height}, std::move(own)});
    }
    return desktop;
}

}  // namespace vorel::linux_backend
