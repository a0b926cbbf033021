#include "platform/linux/shell/backdrop.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gio/gunixfdlist.h>

#include "platform/linux/glib/gobject_ptr.hpp"
#include "platform/linux/shell/web_context.hpp"
#include "support/argb32.hpp"
#include "support/zeroed_pages.hpp"
#include "web_extension/page_messages.hpp"

namespace vorel::linux_backend {
namespace {

// Where nothing outside can read the screen (Wayland), a benchmark learns from
// this file when each overlay surface first painted its picture: one line per
// surface, the monotonic clock in microseconds.
void note_first_paint() {
    static const char* const path = g_getenv("VOREL_PAINT_LOG");
    if (path == nullptr) return;
    if (std::FILE* log = std::fopen(path, "a")) {
        std::fprintf(log, "%lld\n", static_cast<long long>(g_get_monotonic_time()));
        std::fclose(log);
    }
}

// Runs after the window's children have drawn, so the picture lies over the
// page until the page has drawn its own copy of it.
gboolean paint_backdrop(GtkWidget* /*window*/, cairo_t* cr, gpointer data) {
    auto* view = static_cast<View*>(data);
    auto* surface = view->backdrop.get();
    if (surface == nullptr) {
        // The picture lies beneath, committed already: it reaches the screen with this frame.
        if (view->layered && !view->backdrop_painted) {
            view->backdrop_painted = true;
            note_first_paint();
        }
        return FALSE;
    }
    cairo_save(cr);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
    if (!view->backdrop_painted) {
        view->backdrop_painted = true;
        note_first_paint();
    }
    return FALSE;
}

// Run in the shell's own script world, so nothing the page defines is used:
// settles once every image of the page has decoded (or failed to), no canvas
// is still waiting for its pixels (data-drawing), or five seconds went by,
// and two frames have been drawn since.
constexpr std::string_view images_drawn_script = R"JS(
const decoded = Promise.all(Array.from(document.images, (image) => image.decode().catch(() => {})));
const filled = new Promise((resolve) => {
  const look = () => (document.querySelector("[data-drawing]") === null ? resolve() : setTimeout(look, 4));
  look();
});
await Promise.race([Promise.all([decoded, filled]), new Promise((resolve) => setTimeout(resolve, 5000))]);
for (let i = 0; i < 2; i++) await new Promise((resolve) => requestAnimationFrame(() => resolve()));
)JS";

// A window's picture in memory of its own, in huge pages where the system has
// them: a fresh desktop-sized block costs a fault for every 4 KiB page first
// written, which at 4K took as long as converting the pixels into it.
cairo_surface_t* picture_surface(std::uint32_t width, std::uint32_t height) {
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(width));
    if (stride <= 0) return nullptr;
    const std::size_t size = static_cast<std::size_t>(stride) * height;
    std::size_t mapped = 0;
    void* data = map_zeroed_pages(size, mapped);
    if (data == nullptr) return nullptr;
    struct Mapping {
        void* data;
        std::size_t mapped;
    };
    static const cairo_user_data_key_t key{};
    auto* mapping = new Mapping{data, mapped};
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(static_cast<unsigned char*>(data), CAIRO_FORMAT_ARGB32,
                                            static_cast<int>(width), static_cast<int>(height), stride);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_set_user_data(surface, &key, mapping, [](void* p) {
            auto* m = static_cast<Mapping*>(p);
            unmap_zeroed_pages(m->data, m->mapped);
            delete m;
        }) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        unmap_zeroed_pages(data, mapped);
        delete mapping;
        return nullptr;
    }
    return surface;
}

// The page's copy of the picture goes in a sealed memory file, not in a
// message: a message of desktop size is serialised and copied several times on
// its way, a file is mapped once by the page's extension. Returns the file
// mapped for reading, or null; fd_out is then the file, the caller's to close.
BytesPtr picture_file(const platform::PixelRows& pixels, int& fd_out) {
    const std::size_t row_bytes = std::size_t{pixels.width} * 4;
    const std::size_t size = row_bytes * pixels.height;
    const int fd = memfd_create("vorel-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return nullptr;
    bool written = ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (std::uint32_t y = 0; written && y < pixels.height; ++y) {
        const auto* row = reinterpret_cast<const char*>(pixels.first + pixels.stride * y);
        std::size_t done = 0;
        while (done < row_bytes) {
            const ssize_t n =
                pwrite(fd, row + done, row_bytes - done, static_cast<off_t>(row_bytes * y + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        written = done == row_bytes;
    }
    void* mapped = MAP_FAILED;
    if (written && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) {
        mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    }
    if (mapped == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    fd_out = fd;
    struct Mapping {
        void* at;
        std::size_t size;
    };
    return BytesPtr(g_bytes_new_with_free_func(
        mapped, size,
        [](gpointer p) {
            std::unique_ptr<Mapping> m(static_cast<Mapping*>(p));
            munmap(m->at, m->size);
        },
        new Mapping{mapped, size}));
}

// Hands the page extension the overlay's picture ahead of the event that shows
// it, so the page has the pixels in memory at once; fetching them through the
// scheme goes in small pieces and takes far longer.
void send_picture_to_page(WebKitWebView* web_view, const std::string& url, int fd, std::size_t size) {
    const GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new_from_array(&fd, 1));  // takes the descriptor
    webkit_web_view_send_message_to_page(
        web_view,
        webkit_user_message_new_with_fd_list(
            page_messages::picture, g_variant_new("(sth)", url.c_str(), guint64{size}, 0), fds.get()),
        nullptr, nullptr, nullptr);
}

}  // namespace

void paint_backdrop_over_page(View& view) {
    g_signal_connect_after(view.window, "draw", G_CALLBACK(paint_backdrop), &view);
}

bool set_view_backdrop(View& view, const platform::PixelRows& pixels, int scale, bool layered,
                       std::uint64_t number) {
    auto* v = &view;
    v->drop_backdrop();
    v->layered = layered;
    if (pixels.first == nullptr || pixels.width == 0 || pixels.height == 0 ||
        pixels.width > static_cast<std::uint32_t>(INT32_MAX / 4) || pixels.height > INT32_MAX) {
        return false;
    }
    // The window's own copy, unless a layer beneath shows the picture.
    std::unique_ptr<cairo_surface_t, SurfaceFree> surface;
    if (!layered) {
        surface.reset(picture_surface(pixels.width, pixels.height));
        if (surface == nullptr) return false;
        cairo_surface_flush(surface.get());
    }
    // The window's copy is converted on another core while this one writes the
    // page's and hands it over at once, so that the page's extension takes it
    // in while the conversion runs: at 4K each step takes tens of milliseconds.
    unsigned char* target = surface ? cairo_image_surface_get_data(surface.get()) : nullptr;
    const auto target_stride =
        surface ? static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get())) : 0;
    auto convert = [&pixels, target, target_stride] {
        rgba_to_argb32_premultiplied(pixels.first, pixels.stride, target, target_stride, pixels.width,
                                     pixels.height);
    };
    struct Joined {
        std::thread thread;
        ~Joined() {
            if (thread.joinable()) thread.join();
        }
    } converting;
    if (surface) {
        try {
            converting.thread = std::thread(convert);
        } catch (const std::system_error&) {
            convert();  // no thread to be had: one after the other
        }
    }
    int fd = -1;
    v->backdrop_rgba = picture_file(pixels, fd);
    v->backdrop_path = "/capture/picture-" + std::to_string(number) + ".rgba";
    if (v->backdrop_rgba != nullptr) {
        if (v->web_view != nullptr) {
            send_picture_to_page(v->web_view, std::string(scheme_origin) + v->backdrop_path, fd,
                                 g_bytes_get_size(v->backdrop_rgba.get()));
        } else {
            close(fd);
        }
    }
    v->backdrop_painted = false;
    if (!surface) return true;
    if (converting.thread.joinable()) converting.thread.join();
    cairo_surface_mark_dirty(surface.get());
    // One picture pixel per device pixel, whatever the window's scale.
    cairo_surface_set_device_scale(surface.get(), scale, scale);
    v->backdrop = std::move(surface);
    v->backdrop_painted = false;
    gtk_widget_queue_draw(v->window);
    return true;
}

std::string backdrop_pixels_url(const View& view) {
    if (view.backdrop_rgba == nullptr) return {};
    return std::string(scheme_origin) + view.backdrop_path;
}

bool serve_backdrop_pixels(WebKitURISchemeRequest* request, const View* asking) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path == nullptr || std::strncmp(path, "/capture/", 9) != 0) return false;
    // Only the page of the window that holds the picture gets it, and only
    // while it holds it.
    if (asking != nullptr && asking->backdrop_rgba != nullptr && asking->backdrop_path == path &&
        is_scheme_app_request(request)) {
        finish_with_bytes(request, asking->backdrop_rgba.get(), "application/octet-stream", "no-store");
        return true;
    }
    finish_not_found(request);
    return true;
}

// A page that does not listen will draw nothing new, so it is not kept waiting.
void uncover_when_drawn(View& view, bool page_told) {
    if (view.backdrop == nullptr) return;
    if (!page_told) return view.drop_backdrop();
    struct Wait {
        View* view;
        GObjectPtr<GCancellable> cancelled;
        std::uint64_t serial;
    };
    view.stop_backdrop_wait();
    view.backdrop_wait.reset(g_cancellable_new());
    webkit_web_view_call_async_javascript_function(
        view.web_view, images_drawn_script.data(), static_cast<gssize>(images_drawn_script.size()), nullptr,
        "vorel-shell", nullptr, view.backdrop_wait.get(),
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Wait> wait(static_cast<Wait*>(data));
            // A failed wait uncovers all the same: never stuck.
            GError* raw = nullptr;
            const GObjectPtr<JSCValue> value(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw));
            const GErrorPtr error(raw);
            if (g_cancellable_is_cancelled(wait->cancelled.get())) return;  // the view, or this wait, is gone
            View* v = wait->view;
            if (v->backdrop_serial != wait->serial || v->backdrop == nullptr) return;
            v->drop_backdrop();
        },
        new Wait{&view, GObjectPtr<GCancellable>(G_CANCELLABLE(g_object_ref(view.backdrop_wait.get()))),
                 view.backdrop_serial});
}

// The page lets go of the session's pictures as it hides; its collector takes
// them soon, rather than whenever the page next allocates. Without the
// extension the message simply goes unanswered.
void release_page_memory(WebKitWebView* page) {
    webkit_web_view_send_message_to_page(
        page, webkit_user_message_new(page_messages::release_memory, nullptr), nullptr, nullptr, nullptr);
}

}  // namespace vorel::linux_backend
