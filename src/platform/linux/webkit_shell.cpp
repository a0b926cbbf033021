#include "platform/linux/webkit_shell.hpp"

#include <algorithm>
#include <utility>
#include <array>
#include <filesystem>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib defines Status as a macro, which would rewrite our own Status type.
#undef Status

#include "core/app_icon.hpp"
#include "core/assets.hpp"
#include "core/identity.hpp"
#include "platform/linux/bridge_runtime.hpp"
#include "platform/linux/gdk_monitors.hpp"
#include "platform/linux/page_message.hpp"
#include "platform/linux/picture_layer.hpp"
#include "platform/linux/layer_overlay.hpp"
#include "platform/linux/gobject_ptr.hpp"
#include "support/argb32.hpp"
#include "support/zeroed_pages.hpp"

namespace vorel::linux_backend {

struct SurfaceFree {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};

struct WebKitShell::View {
    WebKitShell* shell = nullptr;
    std::string label;  // unique among the views
    // The window the core knows it as. On Wayland the overlay is one layer
    // surface per monitor, each a view of its own under the same public label.
    std::string public_label;
    platform::WindowSpec made_from;  // what it was made from, for the surfaces of monitors added later
    platform::WindowKind kind = platform::WindowKind::Normal;
    GtkWidget* window = nullptr;
    WebKitWebView* web_view = nullptr;
    std::uint64_t generation = 0;  // bumped by each page load; replies to an older page are dropped
    std::set<std::string, std::less<>> listening;
    GdkSeat* grabbed_seat = nullptr;
    bool dialog_open = false;
    std::unique_ptr<cairo_surface_t, SurfaceFree> backdrop;  // painted over the page until it has drawn
    std::uint64_t backdrop_serial = 0;  // a wait begun for an older picture must not take the new one off
    // The same picture as RGBA rows in a sealed memory file: handed to the
    // page's extension, and served at backdrop_path to a page without one; a
    // new path for every picture, so nothing can hand the page an older one.
    GBytes* backdrop_rgba = nullptr;
    std::string backdrop_path;
    bool backdrop_painted = false;
    GCancellable* backdrop_wait = nullptr;  // cancelled when the view goes, so the wait never finds it gone
    // An event sent while the window showed its own picture but the page did
    // not listen yet (it was still starting): delivered when it does listen.
    std::optional<std::pair<std::string, std::string>> held_event;
    bool page_ready = false;  // the page has asked for an event since it loaded
    std::optional<platform::PointerPosition> press;  // of the primary button, since the window was shown
    std::optional<platform::PointerPosition> release;
    bool wayland = false;  // on Wayland the overlay is a layer surface on one monitor
    // The part of the desktop picture this surface shows, in desktop pixels
    // from the picture's corner; only for the Wayland overlay's surfaces.
    std::optional<platform::MonitorRect> viewport;
    GdkMonitor* monitor = nullptr;
    bool has_keyboard = false;
    bool keyboard_pinned = false;  // on the first surface: a press has chosen the one that keeps the keys
    // Wayland: the monitor's picture in its own pixels beneath the surface,
    // loaded with the picture and shown with the window.
    std::unique_ptr<PictureLayer> layer;
    bool layered = false;

    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() { stop_backdrop_wait(); }
    // Takes the window's own picture off; a wait still running for it then changes nothing.
    void drop_backdrop() {
        backdrop.reset();
        if (backdrop_rgba != nullptr) g_bytes_unref(backdrop_rgba);
        backdrop_rgba = nullptr;
        backdrop_path.clear();
        held_event.reset();
        ++backdrop_serial;
        if (window != nullptr) gtk_widget_queue_draw(window);
    }
    void stop_backdrop_wait() {
        if (backdrop_wait == nullptr) return;
        g_cancellable_cancel(backdrop_wait);
        g_object_unref(backdrop_wait);
        backdrop_wait = nullptr;
    }
};

namespace {

constexpr std::string_view scheme = "vorel";
#ifdef VOREL_DEV_SERVER
constexpr std::string_view app_origin = "http://localhost:1420";
constexpr std::string_view entry_uri = "http://localhost:1420/";
#else
constexpr std::string_view app_origin = "vorel://app";
constexpr std::string_view entry_uri = "vorel://app/index.html";
#endif

// A window's size in logical pixels, made to fit the work area of the
// monitor it opens on (the primary one): a window taller than a 1280 x 800
// laptop's screen, or than any screen at scale 2, would hide its bottom
// and its buttons. A tenth of the area stays free for the title bar.
std::pair<int, int> fit_work_area(int width, int height) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return {width, height};
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return {width, height};
    return {std::min(width, std::max(1, area.width * 9 / 10)), std::min(height, std::max(1, area.height * 9 / 10))};
}

// Our page's own address: vorel://app, or the dev server in a dev build.
bool is_app_uri(std::string_view uri) { return is_within_origin(uri, app_origin); }

// Frames that inherit the page's own origin are harmless; everything else is refused.
bool is_allowed_navigation(std::string_view uri) {
    return is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

std::string random_nonce() {
    std::random_device rd;
    std::array<std::uint32_t, 4> words{rd(), rd(), rd(), rd()};
    std::string out;
    for (auto w : words) {
        char buf[9];
        std::snprintf(buf, sizeof buf, "%08x", w);
        out += buf;
    }
    return out;
}

// JSON text as a GVariant string. Our serializer writes UTF-8; should a byte
// sequence ever be invalid, it becomes U+FFFD rather than losing the message.
GVariant* text_argument(std::string_view json) {
    if (g_utf8_validate(json.data(), static_cast<gssize>(json.size()), nullptr)) {
        return g_variant_new_string(std::string(json).c_str());
    }
    GCharPtr valid(g_utf8_make_valid(json.data(), static_cast<gssize>(json.size())));
    return g_variant_new_string(valid.get());
}

// Runs after the window's children have drawn, so the picture lies over the
// page until the page has drawn its own copy of it.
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

gboolean paint_backdrop(GtkWidget* /*window*/, cairo_t* cr, gpointer data) {
    auto* view = static_cast<WebKitShell::View*>(data);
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

Error no_window(std::string_view label) { return fail("Window " + std::string(label) + " not found."); }

void finish_with_bytes(WebKitURISchemeRequest* request, GBytes* bytes, const std::string& content_type,
                       const char* cache_control) {
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    // Without explicit headers, fetch() from the page sees no content type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", cache_control);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Wraps the shared, immutable bytes without a copy; the shared_ptr handed to
// the free function keeps them alive until WebKit is done.
GBytes* shared_bytes(const std::shared_ptr<const std::string>& bytes) {
    auto* keep = new std::shared_ptr<const std::string>(bytes);
    return g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                      [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); },
                                      keep);
}

void finish_not_found(WebKitURISchemeRequest* request) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

constexpr const char* release_memory_message = "vorel.release-memory";
// How long after the overlay opens its windows may still be mapped (GNOME).
constexpr std::int64_t keys_settle_us = 3'000'000;
// Hands the page extension the overlay's picture ahead of the event that shows
// it, so the page has the pixels in memory at once; fetching them through the
// scheme goes in small pieces and takes far longer.
constexpr const char* picture_message = "vorel.picture";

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
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        static_cast<unsigned char*>(data), CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height), stride);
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
// mapped for reading, or null.
GBytes* picture_file(const platform::PixelRows& pixels, int& fd_out) {
    const std::size_t row_bytes = std::size_t{pixels.width} * 4;
    const std::size_t size = row_bytes * pixels.height;
    const int fd = memfd_create("vorel-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return nullptr;
    bool written = ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (std::uint32_t y = 0; written && y < pixels.height; ++y) {
        const auto* row = reinterpret_cast<const char*>(pixels.first + pixels.stride * y);
        std::size_t done = 0;
        while (done < row_bytes) {
            const ssize_t n = pwrite(fd, row + done, row_bytes - done, static_cast<off_t>(row_bytes * y + done));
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
    return g_bytes_new_with_free_func(mapped, size,
                                      [](gpointer p) {
                                          std::unique_ptr<Mapping> m(static_cast<Mapping*>(p));
                                          munmap(m->at, m->size);
                                      },
                                      new Mapping{mapped, size});
}

void send_picture_to_page(WebKitWebView* web_view, const std::string& url, int fd, std::size_t size) {
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    webkit_web_view_send_message_to_page(
        web_view,
        webkit_user_message_new_with_fd_list(picture_message,
                                             g_variant_new("(sth)", url.c_str(), guint64{size}, 0), fds),
        nullptr, nullptr, nullptr);
    g_object_unref(fds);
}

// Only vorel://app/... is ours; any other host of the scheme gets nothing.
// (In a dev build the page itself comes from the dev server: is_app_uri.)
bool is_scheme_app_uri(const char* uri) { return uri != nullptr && is_within_origin(uri, "vorel://app"); }

void serve_asset(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!is_scheme_app_uri(webkit_uri_scheme_request_get_uri(request))) return finish_not_found(request);
    const auto asset = lookup_asset(path == nullptr || path[0] == '\0' ? "/" : path);
    GBytes* bytes = shared_bytes(asset.bytes);
    finish_with_bytes(request, bytes, std::string(asset.content_type), "no-cache");
    g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer /*data*/) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && is_allowed_navigation(uri)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void set_default_icon(GtkWindow* window) {
    auto icon = default_window_icon();
    if (!icon) return;
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
        icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
        static_cast<int>(icon->height), static_cast<int>(icon->width * 4), nullptr, nullptr));
    gtk_window_set_icon(window, pixbuf.get());
}

// The desktop's languages as web language tags: "zh_CN.UTF-8" gives "zh-CN";
// the C locale and encoding or modifier variants are left out.
std::vector<std::string> preferred_languages() {
    std::vector<std::string> out;
    for (const char* const* name = g_get_language_names(); name != nullptr && *name != nullptr; ++name) {
        std::string tag(*name);
        if (tag.empty() || tag == "C" || tag == "POSIX" || tag.find_first_of(".@") != std::string::npos) continue;
        for (char& c : tag) c = c == '_' ? '-' : c;
        if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
    }
    return out;
}

#ifndef VOREL_WEB_EXTENSIONS_SUBDIR
#define VOREL_WEB_EXTENSIONS_SUBDIR "lib/vorel-uploader/web-extensions"
#endif



// Our web-process extension: web-extensions/ beside the program in the build
// tree (also found from the tests' folder below it), else where the package
// puts it, relative to the program so that any install prefix works.
std::string web_extensions_dir() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const auto here = exe.parent_path();
    for (const auto& dir : {here / "web-extensions", here.parent_path() / "web-extensions",
                            here.parent_path() / VOREL_WEB_EXTENSIONS_SUBDIR}) {
        if (std::filesystem::exists(dir / "libvorel-page-extension.so", error)) return dir.string();
    }
    return {};
}

int scale_of(GtkWidget* window) {
    const int scale = gtk_widget_get_scale_factor(window);
    return scale > 0 ? scale : 1;
}

}  // namespace

std::string tunables_with_huge_pages(std::string_view current) {
    constexpr std::string_view huge = "glibc.malloc.hugetlb=1";
    if (current.empty()) return std::string(huge);
    if (current.find("glibc.malloc.hugetlb=") != std::string_view::npos) return std::string(current);
    return std::string(current) + ":" + std::string(huge);
}

WebKitShell::WebKitShell(platform::EventLoop& loop) : m_loop(loop), m_nonce(random_nonce()) {
    // Each capture gives the web process new desktop-sized blocks (the page's
    // canvas), and each 4 KiB page of one costs a fault when first written: at
    // 4K, filling the canvas took 25 ms, 7 ms in 2 MiB pages. glibc puts its
    // large blocks in those when GLIBC_TUNABLES says so, read as a process
    // starts; this process is running already, so only the web processes
    // started from here on take it (the program starts no other).
    const char* tunables = g_getenv("GLIBC_TUNABLES");
    g_setenv("GLIBC_TUNABLES", tunables_with_huge_pages(tunables != nullptr ? tunables : "").c_str(), TRUE);
    m_context = webkit_web_context_new();
    if (const auto extensions = web_extensions_dir(); !extensions.empty()) {
        webkit_web_context_set_web_extensions_directory(m_context, extensions.c_str());
    }
    webkit_web_context_register_uri_scheme(
        m_context, std::string(scheme).c_str(),
        +[](WebKitURISchemeRequest* request, gpointer self) {
            if (!static_cast<WebKitShell*>(self)->serve_backdrop_pixels(request)) serve_asset(request);
        },
        this, nullptr);
    auto* security = webkit_web_context_get_security_manager(m_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "vorel");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vorel");
    // Two small windows of our own: one web process serves both.
    webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The page picks its texts by navigator.language, which WebKit takes from
    // its own list, not from the locale.
    const auto languages = preferred_languages();
    if (!languages.empty()) {
        std::vector<const char*> list;
        for (const auto& language : languages) list.push_back(language.c_str());
        list.push_back(nullptr);
        webkit_web_context_set_preferred_languages(m_context, list.data());
    }
}

WebKitShell::~WebKitShell() {
    for (auto& [label, view] : m_views) {
        if (view->window != nullptr) {
            g_signal_handlers_disconnect_by_data(view->window, view.get());
            gtk_widget_destroy(view->window);
        }
    }
    m_views.clear();
    if (m_context != nullptr) g_object_unref(m_context);
}

WebKitShell::View* WebKitShell::find(std::string_view label) const {
    auto it = m_views.find(label);
    return it == m_views.end() ? nullptr : it->second.get();
}

bool WebKitShell::exists(std::string_view label) const { return find(label) != nullptr; }

void WebKitShell::on_destroy(GtkWidget* /*widget*/, void* data) {
    auto* view = static_cast<View*>(data);
    auto* shell = view->shell;
    if (shell->m_first_view == view->web_view) shell->m_first_view = nullptr;
    view->window = nullptr;
    view->web_view = nullptr;
    shell->m_views.erase(view->label);  // destroys view
}

Status WebKitShell::create(const platform::WindowSpec& wanted) {
    if (exists(wanted.label)) return fail("Window " + wanted.label + " already exists.");
    if (auto made = create_view(wanted, wanted.label); !made) return made;
    auto* primary = find(wanted.label);
    if (primary->wayland && primary->kind == platform::WindowKind::Overlay) {
        // Every monitor's surface loads its page now, as the first one does, so
        // that none has to start when the overlay opens.
        const auto count = logical_monitors(gdk_display_get_default()).size();
        if (auto made = ensure_surfaces(*primary, count); !made) return made;
    }
    return {};
}

std::vector<WebKitShell::View*> WebKitShell::surfaces_of(std::string_view label) const {
    std::vector<View*> out;
    auto* primary = find(label);
    if (primary == nullptr) return out;
    out.push_back(primary);
    for (const auto& [key, view] : m_views) {
        if (view.get() != primary && view->public_label == primary->public_label) out.push_back(view.get());
    }
    return out;
}

Status WebKitShell::ensure_surfaces(View& primary, std::size_t count) {
    for (std::size_t i = surfaces_of(primary.label).size(); i < count; ++i) {
        if (auto made = create_view(primary.made_from, primary.label + "#" + std::to_string(i)); !made)
            return made;
    }
    return {};
}

Status WebKitShell::create_view(const platform::WindowSpec& wanted, const std::string& key) {
    auto view = std::make_unique<View>();
    view->shell = this;
    view->label = key;
    view->public_label = wanted.label;
    view->made_from = wanted;
    view->kind = wanted.kind;

    const bool overlay = wanted.kind == platform::WindowKind::Overlay;
    view->wayland = display_kind(gdk_display_get_default()) == DisplayKind::Wayland;
    // An override-redirect window is one the window manager never resizes to a
    // single monitor or decorates, which is what covering the whole desktop needs.
    // Wayland has no such windows: there the overlay is a layer surface.
    view->window = gtk_window_new(overlay && !view->wayland ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    if (view->window == nullptr) return fail("Unable to create window.");
    auto* window = GTK_WINDOW(view->window);
    gtk_window_set_title(window, wanted.title.c_str());
    gtk_window_set_resizable(window, wanted.resizable ? TRUE : FALSE);
    if (overlay) {
        gtk_window_set_decorated(window, FALSE);
        gtk_window_set_keep_above(window, TRUE);
        gtk_window_set_skip_taskbar_hint(window, TRUE);
        gtk_window_set_skip_pager_hint(window, TRUE);
        if (view->wayland) make_wayland_overlay(window);
    } else {
        const auto [width, height] = fit_work_area(wanted.logical_width, wanted.logical_height);
        gtk_window_set_default_size(window, width, height);
    }
    if (wanted.transparent_background) {
        // Not the X11 overlay: it shows the whole desktop's picture, so
        // nothing under it need show through, and a window with an alpha
        // channel costs the X server a copy of the screen's size to blend
        // at every frame (about a tenth off the time to the picture at 4K).
        GdkScreen* screen = gtk_widget_get_screen(view->window);
        GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
        if (rgba != nullptr && (view->wayland || wanted.kind != platform::WindowKind::Overlay))
            gtk_widget_set_visual(view->window, rgba);
        gtk_widget_set_app_paintable(view->window, TRUE);
    }
    if (wanted.use_default_icon) set_default_icon(window);

    auto* content = webkit_user_content_manager_new();
    const auto runtime = bridge_runtime_script(wanted.label, m_nonce);
    auto* script = webkit_user_script_new(runtime.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-received::vorel",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                         auto* v = static_cast<View*>(data);
                         JSCValue* value = webkit_javascript_result_get_js_value(result);
                         if (!jsc_value_is_string(value)) return;
                         GCharPtr text(jsc_value_to_string(value));
                         v->shell->on_message(*v, text.get());
                     }),
                     view.get());
    webkit_user_content_manager_register_script_message_handler(content, "vorel");

    // The first view owns the web process; every later one is related to it so
    // that both pages live in one process.
    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), g_getenv("WEBKIT_INSPECTOR_HTTP_SERVER") != nullptr
#ifdef VOREL_DEV_SERVER
                                                                   || true
#endif
    );
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    // Both pages are flat 2D documents that gain nothing from GL composition,
    // and without a GPU (virtual machines, remote desktops) its software path
    // paints a window white, or the overlay dark once a blurred panel shows.
    // Keeping to the plain path also keeps the GL stack's memory out of the
    // web process.
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (m_first_view != nullptr) {
        view->web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", m_first_view,
                                                      "user-content-manager", content, "settings",
                                                      settings.get(), nullptr));
    } else {
        view->web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context,
                                                      "user-content-manager", content, "settings",
                                                      settings.get(), nullptr));
        m_first_view = view->web_view;
    }
    g_object_unref(content);
    if (view->web_view == nullptr) {
        gtk_widget_destroy(view->window);
        return fail("Unable to create web view.");
    }
    if (wanted.transparent_background) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view->web_view, &clear);
    }
    g_signal_connect(view->web_view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view->web_view, "create", G_CALLBACK(refuse_new_window), nullptr);
    g_signal_connect(view->web_view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event != WEBKIT_LOAD_COMMITTED) return;
                         auto* v = static_cast<View*>(data);
                         ++v->generation;
                         v->listening.clear();
                         v->page_ready = false;
                     }),
                     view.get());
    // A crashed web process would leave a blank window for the rest of the run.
    g_signal_connect(view->web_view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* wv, WebKitWebProcessTerminationReason, gpointer) {
                         webkit_web_view_load_uri(wv, std::string(entry_uri).c_str());
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(view->window), GTK_WIDGET(view->web_view));
    gtk_widget_show(GTK_WIDGET(view->web_view));

    if (wanted.label == "main") {
        // Closing the main window only hides it: the program lives in the tray.
        g_signal_connect(view->window, "delete-event",
                         G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                             gtk_widget_hide(w);
                             return TRUE;
                         }),
                         nullptr);
    }
    g_signal_connect(view->window, "destroy", G_CALLBACK(on_destroy), view.get());
    if (overlay) {
        // Seen before the web view handles them: root coordinates are exact
        // device pixels here, where the page only gets whole CSS pixels.
        auto record_button = +[](GtkWidget* widget, GdkEventButton* event, gpointer data) -> gboolean {
            auto* v = static_cast<View*>(data);
            // A Wayland client never learns where its surface lies on the desktop.
            if (event->button != 1 || v->wayland) return FALSE;
            const int scale = scale_of(widget);
            const platform::PointerPosition at{static_cast<std::int32_t>(std::floor(event->x_root * scale)),
                                               static_cast<std::int32_t>(std::floor(event->y_root * scale))};
            if (event->type == GDK_BUTTON_PRESS) {
                v->press = at;
                v->release.reset();
            } else if (event->type == GDK_BUTTON_RELEASE && v->press) {
                v->release = at;
            }
            return FALSE;
        };
        g_signal_connect(view->web_view, "button-press-event", G_CALLBACK(record_button), view.get());
        g_signal_connect(view->web_view, "button-release-event", G_CALLBACK(record_button), view.get());
        if (view->wayland) {
            // One layer surface at a time can hold the keyboard: the one the
            // pointer is on, until a press picks the one the user works on;
            // the keys then stay with it even when the pointer strays.
            auto follow = +[](GtkWidget*, GdkEvent* event, gpointer data) -> gboolean {
                auto* v = static_cast<View*>(data);
                v->shell->keyboard_to(
                    *v, event->type == GDK_BUTTON_PRESS ? KeyboardMove::Press : KeyboardMove::Enter);
                return FALSE;
            };
            g_signal_connect(view->web_view, "enter-notify-event", G_CALLBACK(follow), view.get());
            g_signal_connect(view->web_view, "button-press-event", G_CALLBACK(follow), view.get());
        }
        if (view->wayland) {
            g_signal_connect(view->window, "focus-in-event",
                             G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                                 auto* v = static_cast<View*>(data);
                                 auto* shell = v->shell;
                                 if (v->has_keyboard || is_layer_overlay(GTK_WINDOW(widget)) ||
                                     g_get_monotonic_time() > shell->m_keys_settle_until_us)
                                     return FALSE;
                                 for (auto* surface : shell->surfaces_of(v->public_label)) {
                                     if (surface->has_keyboard && gtk_widget_get_visible(surface->window))
                                         gtk_window_present(GTK_WINDOW(surface->window));
                                 }
                                 return FALSE;
                             }),
                             view.get());
        }
        g_signal_connect_after(view->window, "draw", G_CALLBACK(paint_backdrop), view.get());
        g_signal_connect(view->window, "map-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             auto* v = static_cast<View*>(data);
                             v->shell->grab_keyboard(*v);
                             return FALSE;
                         }),
                         view.get());
    }
    webkit_web_view_load_uri(view->web_view, std::string(entry_uri).c_str());
    m_views.emplace(key, std::move(view));
    return {};
}

Result<bool> WebKitShell::is_visible(std::string_view label) {
    auto* v = find(label);
    if (v == nullptr) return no_window(label);
    return gtk_widget_get_visible(v->window) != FALSE;
}

Result<bool> WebKitShell::is_minimized(std::string_view label) {
    auto* v = find(label);
    if (v == nullptr) return no_window(label);
    GdkWindow* gdk = gtk_widget_get_window(v->window);
    if (gdk == nullptr || !gtk_widget_get_visible(v->window)) return false;
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Status WebKitShell::show(std::string_view label) {
    auto* v = find(label);
    if (v == nullptr) return no_window(label);
    if (v->wayland && v->kind == platform::WindowKind::Overlay) {
        place_surfaces(*v);
        View* keys = nullptr;  // the surface on the monitor the user was last seen on
        for (auto* surface : surfaces_of(label)) {
            if (!surface->viewport) continue;
            if (keys == nullptr || surface->monitor == m_main_monitor) keys = surface;
        }
        if (keys != nullptr) keyboard_to(*keys, KeyboardMove::Open);
        for (auto* surface : surfaces_of(label)) {
            if (surface->viewport && surface != keys) show_surface(*surface);
        }
        // Last: without a layer shell (GNOME) the keys go to the window shown last.
        if (keys != nullptr) show_surface(*keys);
        m_keys_settle_until_us = g_get_monotonic_time() + keys_settle_us;
        return {};
    }
    v->press.reset();
    v->release.reset();
    gtk_widget_show(v->window);
    if (v->kind == platform::WindowKind::Overlay) {
        if (GdkWindow* gdk = gtk_widget_get_window(v->window)) gdk_window_raise(gdk);
    }
    return {};
}

// A monitor's surface, with its picture beneath it once it has a surface of
// its own to lie under; then a frame of the window, which brings the layer
// to the screen with it.
void WebKitShell::show_surface(View& surface) {
    gtk_widget_show(surface.window);
    if (!surface.layered || surface.monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_geometry(surface.monitor, &area);
    if (!surface.layer->show(gtk_widget_get_window(surface.window), area.width, area.height)) {
        // Nothing beneath: the page, told so with the picture, draws its own copy.
        surface.layered = false;
    }
    gtk_widget_queue_draw(surface.window);
}

Status WebKitShell::hide(std::string_view label) {
    auto* v = find(label);
    if (v == nullptr) return no_window(label);
    if (v->wayland && label == "main") {
        // The main window hides as its capture button opens the overlay, which
        // is to come up on the monitor the user was looking at.
        GdkWindow* gdk = gtk_widget_get_window(v->window);
        if (gdk != nullptr && gdk_window_is_visible(gdk))
            m_main_monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk);
    }
    for (auto* surface : surfaces_of(label)) {
        release_keyboard(*surface);
        if (surface->layer) surface->layer->hide();
        surface->layered = false;
        gtk_widget_hide(surface->window);
        surface->drop_backdrop();  // a desktop-sized picture is not kept while nobody sees it
        if (surface->kind == platform::WindowKind::Overlay && surface->web_view != nullptr) {
            // The page lets go of the session's pictures as it hides; have its
            // collector take them soon, rather than whenever the page next
            // allocates. Without the extension the message simply goes unanswered.
            webkit_web_view_send_message_to_page(surface->web_view,
                                                 webkit_user_message_new(release_memory_message, nullptr),
                                                 nullptr, nullptr, nullptr);
        }
    }
    return {};
}

Status WebKitShell::focus(std::string_view label) {
    auto* v = find(label);
    if (v == nullptr) return no_window(label);
    if (v->wayland && v->kind == platform::WindowKind::Overlay) {
        // The surfaces are shown with the keyboard given to one of them.
        for (auto* surface : surfaces_of(label)) {
            if (surface->has_keyboard) gtk_widget_grab_focus(GTK_WIDGET(surface->web_view));
        }
        return {};
    }
    gtk_window_present(GTK_WINDOW(v->window));
    gtk_widget_grab_focus(GTK_WIDGET(v->web_view));
    if (v->kind == platform::WindowKind::Overlay) grab_keyboard(*v);
    return {};
}

Status WebKitShell::unminimize(std::string_view label) {
    auto* v = find(label);
    if (v == nullptr) return no_window(label);
    gtk_window_deiconify(GTK_WINDOW(v->window));
    return {};
}

Status WebKitShell::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
    auto* v = find(label);
    if (v == nullptr) return no_window(label);
    // Each of its surfaces covers its own monitor.
    if (v->wayland && v->kind == platform::WindowKind::Overlay) return {};
    const int scale = scale_of(v->window);
    gtk_window_move(GTK_WINDOW(v->window), x / scale, y / scale);
    return {};
}

Status WebKitShell::set_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
    auto* v = find(label);
    if (v == nullptr) return no_window(label);
    if (v->wayland && v->kind == platform::WindowKind::Overlay) return {};  // it takes its monitor's size
    const int scale = scale_of(v->window);
    const int w = static_cast<int>(width) / scale;
    const int h = static_cast<int>(height) / scale;
    gtk_widget_set_size_request(GTK_WIDGET(v->web_view), -1, -1);
    gtk_window_resize(GTK_WINDOW(v->window), w > 0 ? w : 1, h > 0 ? h : 1);
    if (v->kind == platform::WindowKind::Overlay) {
        // A popup keeps the size it was given only when it cannot shrink below it.
        gtk_widget_set_size_request(v->window, w > 0 ? w : 1, h > 0 ? h : 1);
    }
    return {};
}

Result<std::vector<platform::MonitorRect>> WebKitShell::monitors() {
    // Read the monitors from RandR itself: GDK leaves out monitors that have no
    // output, which is what a configured virtual monitor is.
    GdkDisplay* display = gdk_display_get_default();
    // The overlay covers them all, one surface each.
    if (display_kind(display) == DisplayKind::Wayland) return in_desktop_pixels(logical_monitors(display));
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return fail("No X11 display.");
    Display* x = gdk_x11_display_get_xdisplay(display);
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
    if (out.empty()) {
        XWindowAttributes attrs{};
        if (XGetWindowAttributes(x, root, &attrs) == 0) return fail("Unable to read the root window.");
        out.push_back(
            {0, 0, static_cast<std::uint32_t>(attrs.width), static_cast<std::uint32_t>(attrs.height), true});
    }
    return out;
}

std::optional<platform::DragPoints> WebKitShell::drag_points(std::string_view label) {
    auto* v = find(label);
    if (v == nullptr || !v->press || !v->release) return std::nullopt;
    return platform::DragPoints{*v->press, *v->release};
}

Result<platform::PointerPosition> WebKitShell::pointer_position() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return fail("No X11 display.");
    Display* x = gdk_x11_display_get_xdisplay(display);
    Window root_return = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int win_x = 0;
    int win_y = 0;
    unsigned int mask = 0;
    // Root coordinates are the virtual desktop's physical pixels.
    if (!XQueryPointer(x, DefaultRootWindow(x), &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
        return fail("The pointer is on another screen.");
    }
    return platform::PointerPosition{root_x, root_y};
}

namespace {

// Whether a popup menu (a GTK or Qt menu, ours or a tray host's) is mapped:
// override-redirect windows of a menu type, or unnamed override-redirect
// windows that cover part of the screen.
bool popup_menu_showing(Display* x) {
    const Atom type_atom = XInternAtom(x, "_NET_WM_WINDOW_TYPE", True);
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
        if (XGetWindowProperty(x, children[i], type_atom, 0, 8, False, XA_ATOM, &actual, &format, &items, &after,
                               &data) == Success &&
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

// A window property of 32-bit items, or an empty list.
std::vector<long> cardinal_property(Display* x, Window window, const char* name, unsigned long count) {
    std::vector<long> out;
    const Atom atom = XInternAtom(x, name, True);
    if (atom == None) return out;
    Atom actual = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, window, atom, 0, static_cast<long>(count), False, AnyPropertyType, &actual, &format,
                           &items, &after, &data) == Success &&
        data != nullptr) {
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
    if (depth == 0) return None;
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x, window, &root_return, &parent, &children, &count)) return None;
    Window found = None;
    for (unsigned int i = count; i > 0 && found == None; --i) found = client_of(x, children[i - 1], wm_state, depth - 1);
    if (children != nullptr) XFree(children);
    return found;
}

}  // namespace

std::vector<platform::WindowFrame> WebKitShell::top_level_windows() {
    std::vector<platform::WindowFrame> out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return out;
    Display* x = gdk_x11_display_get_xdisplay(display);
    const Atom wm_state = XInternAtom(x, "WM_STATE", True);
    if (wm_state == None) return out;  // no window manager has ever run: nothing is managed
    // Our overlay is never a window to snap to; our main window, where it shows, is one like any other.
    std::set<Window> ours;
    for (const auto& [label, view] : m_views) {
        if (view->kind != platform::WindowKind::Overlay) continue;
        GdkWindow* gdk_window = view->window != nullptr ? gtk_widget_get_window(view->window) : nullptr;
        if (gdk_window != nullptr) ours.insert(gdk_x11_window_get_xid(gdk_window));
    }
    gdk_x11_display_error_trap_push(display);  // a window may go away while it is looked at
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
            if (attrs.map_state != IsViewable || attrs.override_redirect || attrs.c_class == InputOnly) continue;
            const Window client = client_of(x, top, wm_state, 3);
            if (client == None || ours.count(client) != 0) continue;
            long left = attrs.x;
            long upper = attrs.y;
            long right = attrs.x + attrs.width + 2L * attrs.border_width;
            long lower = attrs.y + attrs.height + 2L * attrs.border_width;
            if (client == top) {
                // Not reparented: a compositing manager draws the frame around it.
                const auto frame = cardinal_property(x, client, "_NET_FRAME_EXTENTS", 4);
                if (frame.size() == 4) {
                    left -= frame[0];
                    right += frame[1];
                    upper -= frame[2];
                    lower += frame[3];
                }
            }
            // A window that draws its own frame also draws a shadow around it; the shadow is not the window.
            const auto shadow = cardinal_property(x, client, "_GTK_FRAME_EXTENTS", 4);
            if (shadow.size() == 4) {
                left += shadow[0];
                right -= shadow[1];
                upper += shadow[2];
                lower -= shadow[3];
            }
            if (right <= left || lower <= upper) continue;
            out.push_back(platform::WindowFrame{static_cast<std::int32_t>(left), static_cast<std::int32_t>(upper),
                                                static_cast<std::uint32_t>(right - left),
                                                static_cast<std::uint32_t>(lower - upper)});
        }
    }
    if (children != nullptr) XFree(children);
    gdk_x11_display_error_trap_pop_ignored(display);
    return out;
}

void WebKitShell::when_screen_settled(std::function<void()> then) {
    GdkDisplay* display = gdk_display_get_default();
    if (display_kind(display) == DisplayKind::Wayland) {
        // The compositor has taken our hidden windows off once it has answered
        // everything sent so far; the next frame it draws, which the portal's
        // screenshot waits for, is without them.
        gdk_display_sync(display);
        return then();
    }
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return then();
    struct Wait {
        std::function<void()> then;
        Display* x;
        int polls = 0;
        int clear_polls = 0;
    };
    gdk_display_flush(display);
    // Poll every 20 ms: done after three clear looks in a row (the windows the
    // menu uncovered get time to repaint), or after a second whatever shows.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        +[](gpointer data) -> gboolean {
            auto* wait = static_cast<Wait*>(data);
            ++wait->polls;
            wait->clear_polls = popup_menu_showing(wait->x) ? 0 : wait->clear_polls + 1;
            if (wait->clear_polls < 3 && wait->polls < 50) return G_SOURCE_CONTINUE;
            auto then = std::move(wait->then);
            wait->then = nullptr;
            then();
            return G_SOURCE_REMOVE;
        },
        new Wait{std::move(then), gdk_x11_display_get_xdisplay(display)},
        +[](gpointer data) { delete static_cast<Wait*>(data); });
}

void WebKitShell::place_surfaces(View& primary) {
    GdkDisplay* display = gdk_display_get_default();
    const auto monitors = logical_monitors(display);
    const auto rects = in_desktop_pixels(monitors);
    (void)ensure_surfaces(primary, monitors.size());  // a monitor added since start gets one now
    // The picture's corner is the corner of the monitors' union.
    std::int32_t left = 0;
    std::int32_t top = 0;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        left = i == 0 ? rects[i].x : std::min(left, rects[i].x);
        top = i == 0 ? rects[i].y : std::min(top, rects[i].y);
    }
    const auto surfaces = surfaces_of(primary.label);
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
        View& surface = *surfaces[i];
        if (i >= rects.size()) {  // its monitor is gone
            surface.viewport.reset();
            surface.monitor = nullptr;
            gtk_widget_hide(surface.window);
            continue;
        }
        platform::MonitorRect viewport = rects[i];
        viewport.x -= left;
        viewport.y -= top;
        surface.viewport = viewport;
        surface.monitor = gdk_display_get_monitor(display, monitors[i].index);
        put_wayland_overlay_on(GTK_WINDOW(surface.window), surface.monitor);
    }
}

bool WebKitShell::set_backdrop(std::string_view label, const platform::PixelRows& pixels,
                               const std::vector<platform::OwnPixels>& own) {
    auto* v = find(label);
    if (v == nullptr || v->kind != platform::WindowKind::Overlay) return false;
    if (!v->wayland) return set_view_backdrop(*v, pixels, scale_of(v->window));
    place_surfaces(*v);
    // One picture pixel per device pixel on monitors at the largest scale: the
    // picture is at that scale everywhere. Each surface keeps its monitor's part.
    const int scale = desktop_scale(logical_monitors(gdk_display_get_default()));
    bool all = true;
    for (auto* surface : surfaces_of(label)) {
        if (surface->layer) surface->layer->hide();
        surface->layered = false;
        if (!surface->viewport) {
            surface->drop_backdrop();
            continue;
        }
        const auto& area = *surface->viewport;
        const auto x = static_cast<std::uint32_t>(std::max(area.x, 0));
        const auto y = static_cast<std::uint32_t>(std::max(area.y, 0));
        platform::PixelRows part;
        if (pixels.first != nullptr && x < pixels.width && y < pixels.height) {
            part = platform::PixelRows{pixels.first + pixels.stride * y + std::size_t{x} * 4, pixels.stride,
                                       std::min(area.width, pixels.width - x),
                                       std::min(area.height, pixels.height - y)};
        }
        // Beneath the window, the monitor's own pixels where they differ from
        // the grid's, else its part of the grid: either way its device pixels,
        // which GTK cannot draw at a fractional scale.
        platform::PixelRows shown = part;
        for (const auto& o : own) {
            if (o.area.x != area.x || o.area.y != area.y || o.area.width != area.width ||
                o.area.height != area.height || o.picture == nullptr) {
                continue;
            }
            shown = platform::PixelRows{o.picture->pixels.data(), std::size_t{o.picture->width} * 4, o.picture->width,
                                        o.picture->height};
        }
        // The layer shows them the moment it is committed, one to one, before
        // the page is up. The page then draws its own copy over it, opaque:
        // WebKitGTK 2.50 paints a see-through page wrongly once anything on
        // it moves (its plain path blends each update over the last, so a
        // moving magnifier leaves copies and the dim darkens at each repaint;
        // its composited path without a GPU keeps only the last update).
        if (!surface->layer && !m_no_picture_layer) {
            surface->layer = PictureLayer::create(gdk_display_get_default());
            m_no_picture_layer = surface->layer == nullptr;  // the compositor lacks it: asked once
        }
        const bool layered = surface->layer && part.first != nullptr && surface->layer->load(shown);
        all = set_view_backdrop(*surface, part, scale, layered) && all;
    }
    return all;
}

bool WebKitShell::set_view_backdrop(View& view, const platform::PixelRows& pixels, int scale, bool layered) {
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
    const auto target_stride = surface ? static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get())) : 0;
    auto convert = [&pixels, target, target_stride] {
        rgba_to_argb32_premultiplied(pixels.first, pixels.stride, target, target_stride, pixels.width, pixels.height);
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
    GBytes* page_copy = picture_file(pixels, fd);
    v->backdrop_path = "/capture/picture-" + std::to_string(++m_pictures_served) + ".rgba";
    v->backdrop_rgba = page_copy;
    if (v->backdrop_rgba != nullptr) {
        if (v->web_view != nullptr) {
            send_picture_to_page(v->web_view, "vorel://app" + v->backdrop_path, fd,
                                 g_bytes_get_size(v->backdrop_rgba));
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

std::string WebKitShell::backdrop_pixels_url(std::string_view label) {
    auto* v = find(label);
    if (v == nullptr || v->backdrop_rgba == nullptr) return {};
    return "vorel://app" + v->backdrop_path;
}

bool WebKitShell::serve_backdrop_pixels(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path == nullptr || std::strncmp(path, "/capture/", 9) != 0) return false;
    // Only the page of the window that holds the picture gets it, and only
    // while it holds it.
    WebKitWebView* asking = webkit_uri_scheme_request_get_web_view(request);
    for (auto& [label, view] : m_views) {
        if (view->web_view != asking || view->backdrop_rgba == nullptr || view->backdrop_path != path) continue;
        if (!is_scheme_app_uri(webkit_uri_scheme_request_get_uri(request))) break;
        finish_with_bytes(request, view->backdrop_rgba, "application/octet-stream", "no-store");
        return true;
    }
    finish_not_found(request);
    return true;
}

// The page has been handed the event that makes it draw the picture: take the
// window's own copy off once the page's images are on screen. A page that
// does not listen will draw nothing new, so it is not kept waiting.
void WebKitShell::uncover_when_drawn(View& view, bool page_told) {
    if (view.backdrop == nullptr) return;
    if (!page_told) return view.drop_backdrop();
    struct Wait {
        View* view;
        GObjectPtr<GCancellable> cancelled;
        std::uint64_t serial;
    };
    view.stop_backdrop_wait();
    view.backdrop_wait = g_cancellable_new();
    webkit_web_view_call_async_javascript_function(
        view.web_view, images_drawn_script.data(), static_cast<gssize>(images_drawn_script.size()), nullptr,
        "vorel-shell", nullptr, view.backdrop_wait,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Wait> wait(static_cast<Wait*>(data));
            GError* error = nullptr;
            if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                        result, &error)) {
                g_object_unref(value);
            }
            if (error != nullptr) g_error_free(error);  // a failed wait uncovers all the same: never stuck
            if (g_cancellable_is_cancelled(wait->cancelled.get())) return;  // the view, or this wait, is gone
            View* v = wait->view;
            if (v->backdrop_serial != wait->serial || v->backdrop == nullptr) return;
            v->drop_backdrop();
        },
        new Wait{&view, GObjectPtr<GCancellable>(G_CANCELLABLE(g_object_ref(view.backdrop_wait))),
                 view.backdrop_serial});
}

namespace {

// An event's object for a surface that shows part of the desktop: the same
// object with that part added as "viewport", and the address of the
// surface's own pixels, which are that part only.
std::string with_viewport(const std::string& payload, const platform::MonitorRect& area,
                          const std::string& pixels_url) {
    if (payload.size() < 2 || payload.front() != '{' || payload.back() != '}') return payload;
    nlohmann::ordered_json viewport;
    viewport["x"] = area.x;
    viewport["y"] = area.y;
    viewport["width"] = area.width;
    viewport["height"] = area.height;
    viewport["pixelsUrl"] = pixels_url;
    std::string out = payload.substr(0, payload.size() - 1);
    if (out.find_first_not_of(" \t\r\n", 1) != std::string::npos) out += ',';
    out += R"("viewport":)" + viewport.dump() + "}";
    return out;
}

}  // namespace

void WebKitShell::deliver_event(View& view, const std::string& event, const std::string& payload) {
    const bool listens = view.listening.count(event) != 0;
    if (listens) {
        const std::string text =
            view.viewport ? with_viewport(payload, *view.viewport, backdrop_pixels_url(view.label))
                          : payload;
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(event.c_str()));
        g_variant_builder_add(&arguments, "{sv}", "payload", text_argument(text));
        deliver(view.label, view.generation, "__vorel_event__(name, payload);", g_variant_builder_end(&arguments));
    }
    if (!listens && (view.backdrop != nullptr || view.layered) && !view.page_ready) {
        // The page is still starting: keep showing the picture and
        // hand it the event the moment it listens.
        view.held_event.emplace(event, payload);
        return;
    }
    // Scripts run in the order given, so the wait starts after the page has the event.
    uncover_when_drawn(view, listens);
}

Status WebKitShell::emit(std::string_view event, std::string payload_json) {
    auto send = [this, event = std::string(event), payload = std::move(payload_json)]() {
        std::vector<View*> views;
        for (auto& [label, view] : m_views) views.push_back(view.get());
        for (auto* view : views) deliver_event(*view, event, payload);
    };
    if (m_loop.on_ui_thread()) {
        send();
    } else {
        m_loop.post(std::move(send));
    }
    return {};
}

// The data goes as arguments of one fixed script, never into a script's text:
// the engine keeps compiled scripts by their source, so a script carrying a
// picture would be kept, picture and all, long after the page let go of it.
void WebKitShell::deliver(const std::string& label, std::uint64_t generation, const char* body, GVariant* arguments) {
    VariantPtr owned(g_variant_ref_sink(arguments));
    auto* v = find(label);
    if (v == nullptr || v->web_view == nullptr || v->generation != generation) return;
    webkit_web_view_call_async_javascript_function(v->web_view, body, -1, owned.get(), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
}

platform::ReplyFn WebKitShell::reply_to(const View& view, std::uint64_t call_id) {
    return [this, label = view.label, generation = view.generation, call_id](bool ok, std::string json_text) {
        auto send = [this, label, generation, call_id, ok, json_text = std::move(json_text)]() mutable {
            GVariantBuilder arguments;
            g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&arguments, "{sv}", "id", g_variant_new_double(static_cast<double>(call_id)));
            // Numbers, strings and dictionaries only: no booleans.
            g_variant_builder_add(&arguments, "{sv}", "ok", g_variant_new_double(ok ? 1 : 0));
            g_variant_builder_add(&arguments, "{sv}", "payload", text_argument(json_text));
            deliver(label, generation, "__vorel_reply__(id, ok === 1, payload);", g_variant_builder_end(&arguments));
        };
        if (m_loop.on_ui_thread()) {
            send();
        } else {
            m_loop.post(std::move(send));
        }
    };
}

void WebKitShell::on_message(View& view, const std::string& text) {
    // The runtime is injected into our own top-level page only; a frame of
    // another origin has neither the runtime nor its nonce, and a page that
    // somehow left our origin is not answered at all.
    const char* current = webkit_web_view_get_uri(view.web_view);
    auto call = parse_page_message(text, m_nonce, current != nullptr ? current : "", app_origin);
    if (!call) return;
    auto reply = reply_to(view, call->id);
    if (!m_on_call) {
        reply(false, nlohmann::json("The program is not ready.").dump());
        return;
    }
    // The shell's own operations act on the surface whose page asked.
    View* const outer = m_calling;
    m_calling = &view;
    m_on_call(view.public_label, call->command, call->args, reply);
    m_calling = outer;
}

void WebKitShell::keyboard_to(View& view, KeyboardMove move) {
    const auto surfaces = surfaces_of(view.public_label);
    if (surfaces.empty()) return;
    View& first = *surfaces.front();
    if (move == KeyboardMove::Open) first.keyboard_pinned = false;
    if (move == KeyboardMove::Enter && first.keyboard_pinned) return;
    if (move == KeyboardMove::Press) first.keyboard_pinned = true;
    if (view.has_keyboard) return;
    // Let go first, then take: the compositor gives the keys to the surface
    // that asks for all of them, and two asking at once would fight.
    for (auto* surface : surfaces) {
        if (surface == &view || !surface->has_keyboard) continue;
        give_wayland_overlay_keyboard(GTK_WINDOW(surface->window), false);
        surface->has_keyboard = false;
    }
    give_wayland_overlay_keyboard(GTK_WINDOW(view.window), true);
    view.has_keyboard = true;
    if (move != KeyboardMove::Open) gtk_widget_grab_focus(GTK_WIDGET(view.web_view));
}

void WebKitShell::grab_keyboard(View& view) {
    // A Wayland overlay has the keyboard through its layer surface.
    if (view.grabbed_seat != nullptr || view.dialog_open || view.wayland) return;
    GdkWindow* gdk = gtk_widget_get_window(view.window);
    if (gdk == nullptr || !gdk_window_is_viewable(gdk)) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view.window));
    if (seat == nullptr) return;
    // The overlay is override-redirect, so no window manager gives it the
    // keyboard; without this grab Escape would never reach the page.
    if (gdk_seat_grab(seat, gdk, GDK_SEAT_CAPABILITY_KEYBOARD, TRUE, nullptr, nullptr, nullptr, nullptr) ==
        GDK_GRAB_SUCCESS) {
        view.grabbed_seat = seat;
    }
}

void WebKitShell::release_keyboard(View& view) {
    if (view.grabbed_seat == nullptr) return;
    gdk_seat_ungrab(view.grabbed_seat);
    view.grabbed_seat = nullptr;
}

void WebKitShell::close_all() {
    for (auto& [label, view] : m_views) {
        release_keyboard(*view);
        if (view->window != nullptr) gtk_widget_hide(view->window);
    }
}

// The overlay holds the keyboard and, on X11, is an override-redirect window
// that no window manager stacks a dialog above; on Wayland its surfaces are on
// the layer above every window. Aside, it lets go of the keyboard and steps
// under every other window, still mapped, so that its page keeps the session.
void WebKitShell::step_aside(std::string_view label, bool aside) {
    auto* view = find(label);
    if (view == nullptr || view->kind != platform::WindowKind::Overlay) return;
    if (view->wayland) {
        for (auto* surface : surfaces_of(view->public_label)) {
            surface->dialog_open = aside;
            if (surface->window != nullptr)
                set_wayland_overlay_aside(GTK_WINDOW(surface->window), aside, surface->has_keyboard);
        }
        return;
    }
    view->dialog_open = aside;
    if (aside) release_keyboard(*view);
    if (view->wayland || !gtk_widget_get_visible(view->window)) return;
    if (GdkWindow* gdk = gtk_widget_get_window(view->window)) {
        if (aside) {
            gdk_window_lower(gdk);
        } else {
            gdk_window_raise(gdk);
        }
    }
    if (!aside) grab_keyboard(*view);
}

void WebKitShell::save_dialog(View& view, const nlohmann::json& args, platform::ReplyFn reply) {
    std::string default_path;
    if (args.is_object() && args.contains("defaultPath") && args["defaultPath"].is_string()) {
        default_path = args["defaultPath"].get<std::string>();
    }
    auto* dialog = gtk_file_chooser_native_new(nullptr, GTK_WINDOW(view.window), GTK_FILE_CHOOSER_ACTION_SAVE,
                                               nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!default_path.empty()) {
        if (g_path_is_absolute(default_path.c_str())) {
            GCharPtr dir(g_path_get_dirname(default_path.c_str()));
            GCharPtr base(g_path_get_basename(default_path.c_str()));
            gtk_file_chooser_set_current_folder(chooser, dir.get());
            gtk_file_chooser_set_current_name(chooser, base.get());
        } else {
            // A bare name would land in whatever folder the program was started from.
            const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
            const bool have_pictures = pictures != nullptr && g_file_test(pictures, G_FILE_TEST_IS_DIR);
            gtk_file_chooser_set_current_folder(chooser, have_pictures ? pictures : g_get_home_dir());
            gtk_file_chooser_set_current_name(chooser, default_path.c_str());
        }
    }
    step_aside(view.label, true);
    struct Pending {
        WebKitShell* shell;
        std::string label;
        platform::ReplyFn reply;
    };
    auto* pending = new Pending{this, view.label, std::move(reply)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                         nlohmann::json result = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
                             if (file) result = std::string(file.get());
                         }
                         p->shell->step_aside(p->label, false);
                         p->reply(true, result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                         g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void WebKitShell::run_operation(std::string_view window_label, std::string_view operation,
                                const nlohmann::json& args, platform::ReplyFn reply) {
    auto* view =
        m_calling != nullptr && m_calling->public_label == window_label ? m_calling : find(window_label);
    auto ok = [&](const nlohmann::json& value) {
        reply(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
    auto failed = [&](const std::string& message) { reply(false, nlohmann::json(message).dump()); };
    if (view == nullptr) return failed("Window " + std::string(window_label) + " not found.");
    auto event_name = [&]() -> std::optional<std::string> {
        if (args.is_object() && args.contains("event") && args["event"].is_string()) {
            return args["event"].get<std::string>();
        }
        return std::nullopt;
    };

    if (operation == "event|listen" || operation == "event|unlisten") {
        auto event = event_name();
        if (!event) return failed("invalid args `event` for command `" + std::string(operation) + "`");
        if (operation == "event|listen") {
            view->listening.insert(*event);
            view->page_ready = true;
            if (view->held_event && view->held_event->first == *event) {
                auto held = std::move(*view->held_event);
                view->held_event.reset();
                // After this reply, so the page has its handler in place when the event arrives.
                ok(nullptr);
                deliver_event(*view, held.first, held.second);
                return;
            }
        } else {
            view->listening.erase(*event);
        }
        return ok(nullptr);
    }
    if (operation == "event|emit") {
        auto event = event_name();
        if (!event) return failed("invalid args `event` for command `event|emit`");
        const nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json(nullptr);
        (void)emit(*event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return ok(nullptr);
    }
    if (operation == "dialog|save") return save_dialog(*view, args, std::move(reply));
    if (operation == "app|version") return ok(std::string(identity::version));
    if (operation == "app|name") return ok(std::string(identity::product_name));
    if (operation == "app|identifier") return ok(std::string(identity::identifier));
    if (operation == "app|shell_version") {
        return ok(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                  "." + std::to_string(webkit_get_micro_version()));
    }
    if (operation == "window|is_visible") return ok(gtk_widget_get_visible(view->window) != FALSE);
    if (operation == "window|is_minimized") return ok(is_minimized(window_label).value());
    if (operation == "window|is_maximized") return ok(gtk_window_is_maximized(GTK_WINDOW(view->window)) != FALSE);
    if (operation == "window|is_focused") return ok(gtk_window_is_active(GTK_WINDOW(view->window)) != FALSE);
    if (operation == "window|is_decorated") return ok(gtk_window_get_decorated(GTK_WINDOW(view->window)) != FALSE);
    if (operation == "window|is_resizable") return ok(gtk_window_get_resizable(GTK_WINDOW(view->window)) != FALSE);
    if (operation == "window|title") {
        const char* title = gtk_window_get_title(GTK_WINDOW(view->window));
        return ok(std::string(title != nullptr ? title : ""));
    }
    if (operation == "window|scale_factor") return ok(scale_of(view->window));
    if (operation == "window|inner_size" || operation == "window|outer_size") {
        int w = 0;
        int h = 0;
        gtk_window_get_size(GTK_WINDOW(view->window), &w, &h);
        const int scale = scale_of(view->window);
        return ok(nlohmann::json{{"width", w * scale}, {"height", h * scale}});
    }
    if (operation == "window|outer_position" || operation == "window|inner_position") {
        int x = 0;
        int y = 0;
        gtk_window_get_position(GTK_WINDOW(view->window), &x, &y);
        const int scale = scale_of(view->window);
        return ok(nlohmann::json{{"x", x * scale}, {"y", y * scale}});
    }
    if (operation == "window|available_monitors") {
        auto list = monitors();
        if (!list) return failed(list.error());
        nlohmann::json out = nlohmann::json::array();
        for (const auto& m : list.value()) {
            out.push_back({{"position", {{"x", m.x}, {"y", m.y}}}, {"size", {{"width", m.width}, {"height", m.height}}}});
        }
        return ok(out);
    }
    if (operation == "window|internal_toggle_maximize") {
        if (gtk_window_is_maximized(GTK_WINDOW(view->window))) {
            gtk_window_unmaximize(GTK_WINDOW(view->window));
        } else {
            gtk_window_maximize(GTK_WINDOW(view->window));
        }
        return ok(nullptr);
    }
    failed("Command " + std::string(operation) + " not found");
}

}  // namespace vorel::linux_backend
