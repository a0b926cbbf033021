#include "platform/linux/shell/webkit_shell.hpp"

#include <cmath>
#include <set>
#include <utility>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib defines Status as a macro, which would rewrite our own Status type.
#undef Status

#include "core/app_icon.hpp"
#include "platform/linux/glib/gdk_monitors.hpp"
#include "platform/linux/glib/gobject_ptr.hpp"
#include "platform/linux/shell/backdrop.hpp"
#include "platform/linux/shell/bridge_runtime.hpp"
#include "platform/linux/shell/layer_overlay.hpp"
#include "platform/linux/shell/shell_operations.hpp"
#include "platform/linux/shell/view.hpp"
#include "platform/linux/shell/wayland_surfaces.hpp"
#include "platform/linux/shell/web_context.hpp"
#include "platform/linux/shell/x11_desktop.hpp"
#include "platform/linux/shell/x11_keyboard.hpp"

namespace vorel::linux_backend {
namespace {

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
    return {std::min(width, std::max(1, area.width * 9 / 10)),
            std::min(height, std::max(1, area.height * 9 / 10))};
}

Error no_window(std::string_view label) {
    return fail("Window " + std::string(label) + " not found.");
}

void set_default_icon(GtkWindow* window) {
    auto icon = default_window_icon();
    if (!icon) return;
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
        icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
        static_cast<int>(icon->height), static_cast<int>(icon->width * 4), nullptr, nullptr));
    gtk_window_set_icon(window, pixbuf.get());
}

// The X11 display GDK runs on, or null on any other.
Display* x11_display(GdkDisplay* display) {
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return gdk_x11_display_get_xdisplay(display);
}

}  // namespace

WebKitShell::WebKitShell(platform::EventLoop& loop)
    : m_loop(loop),
      m_channel(loop, [this](std::string_view surface, std::uint64_t generation) -> WebKitWebView* {
          auto* v = find(surface);
          if (v == nullptr || v->web_view == nullptr || v->generation != generation) return nullptr;
          return v->web_view;
      }) {
    m_context.reset(new_web_context(
        +[](WebKitURISchemeRequest* request, void* data) {
            auto* self = static_cast<WebKitShell*>(data);
            const View* asking = nullptr;
            WebKitWebView* page = webkit_uri_scheme_request_get_web_view(request);
            for (const auto& [label, view] : self->m_views) {
                if (view->web_view == page) asking = view.get();
            }
            if (!serve_backdrop_pixels(request, asking)) serve_asset(request);
        },
        this));
}

WebKitShell::~WebKitShell() {
    // First, while the windows its answer would go to are still there.
    auto dialogs = std::move(m_dialogs);
    for (const auto& dialog : dialogs) gtk_native_dialog_destroy(dialog.get());
    dialogs.clear();
    for (auto& [label, view] : m_views) {
        if (view->window != nullptr) {
            g_signal_handlers_disconnect_by_data(view->window, view.get());
            gtk_widget_destroy(view->window);
        }
    }
    m_views.clear();
}

View* WebKitShell::find(std::string_view label) const {
    auto it = m_views.find(label);
    return it == m_views.end() ? nullptr : it->second.get();
}

bool WebKitShell::exists(std::string_view label) const {
    return find(label) != nullptr;
}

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
    const auto runtime = bridge_runtime_script(wanted.label, m_channel.nonce());
    auto* script = webkit_user_script_new(runtime.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(
        content, "script-message-received::vorel",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
            auto* v = static_cast<View*>(data);
            JSCValue* value = webkit_javascript_result_get_js_value(result);
            if (!jsc_value_is_string(value)) return;
            GCharPtr text(jsc_value_to_string(value));
            v->shell->m_channel.on_message(platform::PageCaller{v->public_label, v->label}, v->web_view,
                                           v->generation, text.get());
        }),
        view.get());
    webkit_user_content_manager_register_script_message_handler(content, "vorel");

    // The first view owns the web process; every later one is related to it so
    // that both pages live in one process.
    view->web_view = new_page_view(m_context.get(), m_first_view, content);
    if (m_first_view == nullptr) m_first_view = view->web_view;
    g_object_unref(content);
    if (view->web_view == nullptr) {
        gtk_widget_destroy(view->window);
        return fail("Unable to create web view.");
    }
    if (wanted.transparent_background) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view->web_view, &clear);
    }
    g_signal_connect(view->web_view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event != WEBKIT_LOAD_COMMITTED) return;
                         auto* v = static_cast<View*>(data);
                         ++v->generation;
                         v->listening.clear();
                         v->page_ready = false;
                     }),
                     view.get());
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
        if (view->wayland) follow_keyboard_on_wayland(*view);
        paint_backdrop_over_page(*view);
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
        show_surfaces(*v);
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
            release_page_memory(surface->web_view);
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
    GdkDisplay* display = gdk_display_get_default();
    // The overlay covers them all, one surface each.
    if (display_kind(display) == DisplayKind::Wayland) return in_desktop_pixels(logical_monitors(display));
    Display* x = x11_display(display);
    if (x == nullptr) return fail("No X11 display.");
    return x11_monitors(x);
}

std::optional<platform::DragPoints> WebKitShell::drag_points(std::string_view label) {
    auto* v = find(label);
    if (v == nullptr || !v->press || !v->release) return std::nullopt;
    return platform::DragPoints{*v->press, *v->release};
}

Result<platform::PointerPosition> WebKitShell::pointer_position() {
    Display* x = x11_display(gdk_display_get_default());
    if (x == nullptr) return fail("No X11 display.");
    return x11_pointer_position(x);
}

std::vector<platform::WindowFrame> WebKitShell::top_level_windows() {
    GdkDisplay* display = gdk_display_get_default();
    Display* x = x11_display(display);
    if (x == nullptr) return {};
    // Our overlay is never a window to snap to; our main window, where it shows, is one like any other.
    std::set<unsigned long> ours;
    for (const auto& [label, view] : m_views) {
        if (view->kind != platform::WindowKind::Overlay) continue;
        GdkWindow* gdk_window = view->window != nullptr ? gtk_widget_get_window(view->window) : nullptr;
        if (gdk_window != nullptr) ours.insert(gdk_x11_window_get_xid(gdk_window));
    }
    gdk_x11_display_error_trap_push(display);  // a window may go away while it is looked at
    auto out = x11_top_level_windows(x, ours);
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
    Display* x = x11_display(display);
    if (x == nullptr) return then();
    gdk_display_flush(display);
    x11_when_popups_gone(x, std::move(then));
}

bool WebKitShell::set_backdrop(std::string_view label, const platform::PixelRows& pixels,
                               const std::vector<platform::OwnPixels>& own) {
    auto* v = find(label);
    if (v == nullptr || v->kind != platform::WindowKind::Overlay) return false;
    if (!v->wayland) return set_view_backdrop(*v, pixels, scale_of(v->window));
    return set_surfaces_backdrop(*v, pixels, own);
}

bool WebKitShell::set_view_backdrop(View& view, const platform::PixelRows& pixels, int scale, bool layered) {
    return linux_backend::set_view_backdrop(view, pixels, scale, layered, ++m_pictures_served);
}

std::string WebKitShell::backdrop_pixels_url(std::string_view label) {
    auto* v = find(label);
    return v == nullptr ? std::string() : linux_backend::backdrop_pixels_url(*v);
}

void WebKitShell::deliver_event(View& view, const std::string& event, const std::string& payload) {
    const bool listens = view.listening.count(event) != 0;
    if (listens) {
        const std::string text = view.viewport
                                     ? with_viewport(payload, *view.viewport,
                                                     linux_backend::backdrop_pixels_url(view))
                                     : payload;
        m_channel.send_event(view.label, view.generation, event, text);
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

void WebKitShell::grab_keyboard(View& view) {
    // A Wayland overlay has the keyboard through its layer surface.
    if (view.grabbed_seat != nullptr || view.dialog_open || view.wayland) return;
    view.grabbed_seat = linux_backend::grab_keyboard(view.window);
}

void WebKitShell::release_keyboard(View& view) {
    linux_backend::release_keyboard(view.grabbed_seat);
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

void WebKitShell::hold_dialog(GtkNativeDialog* dialog) {
    m_dialogs.emplace_back(dialog);
}

void WebKitShell::let_go_of_dialog(GtkNativeDialog* dialog) {
    std::erase_if(m_dialogs, [dialog](const auto& held) { return held.get() == dialog; });
}

bool WebKitShell::implements(std::string_view operation) const {
    return find_shell_operation(operation) != nullptr;
}

void WebKitShell::run_operation(const platform::PageCaller& caller, std::string_view operation,
                                const nlohmann::json& args, platform::ReplyFn reply) {
    // The shell's own operations act on the surface whose page asked.
    auto* view = find(caller.surface);
    if (view == nullptr || view->public_label != caller.window_label) view = find(caller.window_label);
    if (view == nullptr) {
        return reply(false,
                     nlohmann::json("Window " + std::string(caller.window_label) + " not found.").dump());
    }
    const auto* found = find_shell_operation(operation);
    if (found == nullptr)
        return reply(false, nlohmann::json("Command " + std::string(operation) + " not found").dump());
    OperationCall call{*this, *view, operation, args, reply};
    found->run(call);
}

}  // namespace vorel::linux_backend
