/*
 * Shows a picture on a Wayland subsurface beneath a GDK window. create binds the compositor's
 * globals on a private event queue, load copies the pixels into shared memory, and show builds a
 * surface around that buffer and scales it to the window's size. The buffer outlives each surface,
 * so one load serves several shows until hide or the next load drops it. All handles sit in State,
 * whose null and MAP_FAILED values mark what has not been made, so cleanup works from a
 * half-finished setup too.
 */
#include "platform/linux/shell/picture_layer.hpp"

#include <fcntl.h>
#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/linux/glib/gdk_monitors.hpp"
#include "viewporter-client-protocol.h"

namespace vorel::linux_backend {
namespace {

constexpr std::uint32_t format_xrgb8888 = 1;

}  // namespace

struct PictureLayer::State {
    // GDK's own connection, borrowed: it is used and flushed here but never disconnected.
    wl_display* display = nullptr;
    wl_event_queue* queue = nullptr;
    wl_display* wrapper = nullptr;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    // The version actually bound, which decides the damage request show may send.
    std::uint32_t compositor_version = 0;
    wl_subcompositor* subcompositor = nullptr;
    wp_viewporter* viewporter = nullptr;
    wl_shm* shm = nullptr;

    // The picture being shown.
    wl_surface* surface = nullptr;
    wl_subsurface* subsurface = nullptr;
    wp_viewport* viewport = nullptr;
    wl_buffer* buffer = nullptr;
    // mmap reports failure as MAP_FAILED, not null, so that value means no mapping.
    void* pixels = MAP_FAILED;
    std::size_t size = 0;

    // Takes the picture off the screen; the loaded pixels stay for the next show.
    void take_down() {
        // The viewport and subsurface are extensions of the surface, so they go before it.
        if (viewport != nullptr) wp_viewport_destroy(viewport);
        if (subsurface != nullptr) wl_subsurface_destroy(subsurface);
        if (surface != nullptr) wl_surface_destroy(surface);
        viewport = nullptr;
        subsurface = nullptr;
        surface = nullptr;
        if (display != nullptr) {
            wl_display_flush(display);
            // Nothing here waits for an answer; what came (a buffer's release) is let go.
            wl_display_dispatch_queue_pending(display, queue);
        }
    }

    // Frees the pixels as well as the surface. The surface goes first, then the buffer, then the
    // mapping behind it, and the fields are reset so that a second call does nothing more.
    void clear() {
        take_down();
        if (buffer != nullptr) wl_buffer_destroy(buffer);
        if (pixels != MAP_FAILED) munmap(pixels, size);
        buffer = nullptr;
        pixels = MAP_FAILED;
        size = 0;
    }

    // The queue goes last because the objects above it were created on it.
    ~State() {
        clear();
        if (viewporter != nullptr) wp_viewporter_destroy(viewporter);
        if (subcompositor != nullptr) wl_subcompositor_destroy(subcompositor);
        if (compositor != nullptr) wl_compositor_destroy(compositor);
        if (shm != nullptr) wl_shm_destroy(shm);
        if (registry != nullptr) wl_registry_destroy(registry);
        if (wrapper != nullptr) wl_proxy_wrapper_destroy(wrapper);
        if (queue != nullptr) wl_event_queue_destroy(queue);
    }

    // Shared memory holding the pixels as the compositor reads them
    // (XRGB8888: B, G, R, X in memory).
    bool fill_buffer(const platform::PixelRows& rows) {
        // Rows are packed without padding: a 3840 by 2160 picture has a stride of 15360 bytes and
        // takes 33177600 in all. Wayland passes these sizes as signed 32-bit numbers, so 32768 by
        // 16384, at 2147483648 bytes, is one too many and is refused.
        const std::uint64_t stride = std::uint64_t{rows.width} * 4;
        if (rows.first == nullptr || rows.width == 0 || rows.height == 0 ||
            stride * rows.height > std::numeric_limits<std::int32_t>::max()) {
            return false;
        }
        // Set before the mapping exists, since clear needs the same length to unmap it.
        size = static_cast<std::size_t>(stride * rows.height);
        const int fd = memfd_create("vorel-picture", MFD_CLOEXEC);
        if (fd < 0) return false;
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            close(fd);
            return false;
        }
        pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (pixels == MAP_FAILED) {
            close(fd);
            return false;
        }
        auto* out = static_cast<std::uint8_t*>(pixels);
        for (std::uint32_t y = 0; y < rows.height; ++y) {
            // The source steps by its own stride, which may differ from the packed one used for
            // the output.
            const std::uint8_t* in = rows.first + rows.stride * y;
            std::uint8_t* row = out + stride * y;
            for (std::uint32_t x = 0; x < rows.width; ++x) {
                // Swaps the first and third bytes and fills the fourth: 10, 20, 30, 40 becomes 30,
                // 20, 10, 255.
                row[4 * x] = in[4 * x + 2];
                row[4 * x + 1] = in[4 * x + 1];
                row[4 * x + 2] = in[4 * x];
                row[4 * x + 3] = 255;
            }
        }
        wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size));
        buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(rows.width),
                                           static_cast<std::int32_t>(rows.height), static_cast<std::int32_t>(stride),
                                           format_xrgb8888);
        // The buffer keeps the pool's memory alive, and libwayland sends a duplicate of the
        // descriptor, so both can be let go at once.
        wl_shm_pool_destroy(pool);
        close(fd);
        return buffer != nullptr;
    }
};

PictureLayer::PictureLayer(std::unique_ptr<State> state) : m_state(std::move(state)) {}
// Defined here, where State is a complete type, as unique_ptr needs that to delete it.
PictureLayer::~PictureLayer() = default;

std::unique_ptr<PictureLayer> PictureLayer::create(GdkDisplay* display) {
    if (display == nullptr || display_kind(display) != DisplayKind::Wayland) return nullptr;
    auto s = std::make_unique<State>();
    s->display = gdk_wayland_display_get_wl_display(display);
    if (s->display == nullptr) return nullptr;
    // Our own queue: GDK's events stay GDK's, and ours are read only here.
    s->queue = wl_display_create_queue(s->display);
    s->wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(s->display));
    // Objects made through the wrapper inherit its queue. Moving the registry to the queue after
    // creating it would leave a moment in which GDK could dispatch its first events.
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(s->wrapper), s->queue);
    s->registry = wl_display_get_registry(s->wrapper);
    // Static because libwayland keeps the pointer rather than a copy. The null checks keep the
    // first global of each kind, even if another is announced later.
    static const wl_registry_listener listener{
        [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
            auto* st = static_cast<State*>(data);
            const std::string_view wanted(interface);
            if (wanted == wl_compositor_interface.name && st->compositor == nullptr) {
                // Version 4 is the highest used, for wl_surface_damage_buffer: an offer of 6 binds
                // 4, an offer of 3 binds 3.
                st->compositor_version = std::min<std::uint32_t>(version, 4);
                st->compositor = static_cast<wl_compositor*>(
                    wl_registry_bind(registry, name, &wl_compositor_interface, st->compositor_version));
            } else if (wanted == wl_subcompositor_interface.name && st->subcompositor == nullptr) {
                st->subcompositor =
                    static_cast<wl_subcompositor*>(wl_registry_bind(registry, name, &wl_subcompositor_interface, 1));
            } else if (wanted == wp_viewporter_interface.name && st->viewporter == nullptr) {
                st->viewporter =
                    static_cast<wp_viewporter*>(wl_registry_bind(registry, name, &wp_viewporter_interface, 1));
            } else if (wanted == wl_shm_interface.name && st->shm == nullptr) {
                st->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
            }
        },
        [](void*, wl_registry*, uint32_t) {},
    };
    // The State stays at this address when its unique_ptr moves into the PictureLayer, so later
    // registry events still find it.
    wl_registry_add_listener(s->registry, &listener, s.get());
    // Waits until the compositor has announced its globals, so a pointer still null afterwards
    // means that it lacks that interface. Returning null lets State's destructor release whatever
    // was bound.
    if (wl_display_roundtrip_queue(s->display, s->queue) < 0) return nullptr;
    if (s->compositor == nullptr || s->subcompositor == nullptr || s->viewporter == nullptr || s->shm == nullptr)
        return nullptr;
    return std::unique_ptr<PictureLayer>(new PictureLayer(std::move(s)));
}

bool PictureLayer::load(const platform::PixelRows& pixels) {
    State& s = *m_state;
    // Also takes a picture being shown off the screen; the new one appears only with the next
    // show.
    s.clear();
    if (s.fill_buffer(pixels)) return true;
    // Drops what a failed fill left behind, such as a size without a mapping.
    s.clear();
    return false;
}

bool PictureLayer::show(GdkWindow* window, int width, int height) {
    State& s = *m_state;
    // Runs before the checks, so a show that returns false leaves no earlier picture up.
    s.take_down();
    wl_surface* parent = window != nullptr ? gdk_wayland_window_get_wl_surface(window) : nullptr;
    if (parent == nullptr || s.buffer == nullptr || width <= 0 || height <= 0) return false;
    s.surface = wl_compositor_create_surface(s.compositor);
    // Every click goes to the window above.
    wl_region* nothing = wl_compositor_create_region(s.compositor);
    wl_surface_set_input_region(s.surface, nothing);
    wl_region_destroy(nothing);
    s.subsurface = wl_subcompositor_get_subsurface(s.subcompositor, s.surface, parent);
    wl_subsurface_set_position(s.subsurface, 0, 0);
    // A new subsurface starts above its parent. Below it, the picture is seen only where the
    // window's own pixels let it through.
    wl_subsurface_place_below(s.subsurface, parent);
    // Its picture shows as soon as it is committed, not with the window's next frame.
    wl_subsurface_set_desync(s.subsurface);
    s.viewport = wp_viewporter_get_viewport(s.viewporter, s.surface);
    // The size is in surface units, not pixels: on a monitor of scale 2, a 3840 by 2160 buffer
    // fills a 1920 by 1080 window.
    wp_viewport_set_destination(s.viewport, width, height);
    wl_surface_attach(s.surface, s.buffer, 0, 0);
    // The older request measures damage in surface units, the newer one in buffer pixels; the
    // largest extent covers the whole picture in either.
    if (s.compositor_version >= 4) {
        wl_surface_damage_buffer(s.surface, 0, 0, std::numeric_limits<std::int32_t>::max(),
                                 std::numeric_limits<std::int32_t>::max());
    } else {
        wl_surface_damage(s.surface, 0, 0, std::numeric_limits<std::int32_t>::max(),
                          std::numeric_limits<std::int32_t>::max());
    }
    wl_surface_commit(s.surface);
    wl_display_flush(s.display);
    return true;
}

// Unlike take_down, this frees the pixels too, so another show returns false until load has run
// again.
void PictureLayer::hide() { m_state->clear(); }

}  // namespace vorel::linux_backend
