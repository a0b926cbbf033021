#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/event_loop.hpp"
#include "platform/linux/glib/gobject_ptr.hpp"
#include "platform/linux/shell/page_channel.hpp"
#include "platform/page_bridge.hpp"
#include "platform/window_system.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GdkMonitor GdkMonitor;
typedef struct _GtkNativeDialog GtkNativeDialog;

namespace vorel::linux_backend {

struct View;

// GTK windows, each holding one WebKitGTK view that shows the program's page
// from the embedded assets, and the bridge between those pages and the core.
// Everything here runs on the UI thread; replies and events from other
// threads are posted there first.
//
// This file keeps the windows by label and forwards the core's requests; the
// jobs live beside it: web_context (the web context, navigation policy and
// scheme), page_channel (calls, replies, events), backdrop (the overlay's
// picture), x11_desktop and x11_keyboard (what X11 shows, the overlay's
// keyboard), wayland_surfaces (the overlay's surface per monitor) and
// shell_operations (what the pages may call of the shell).
class WebKitShell final : public platform::WindowSystem, public platform::PageShell {
public:
    explicit WebKitShell(platform::EventLoop& loop);
    ~WebKitShell() override;
    WebKitShell(const WebKitShell&) = delete;
    WebKitShell& operator=(const WebKitShell&) = delete;

    void set_page_call_handler(platform::PageCallHandler handler) {
        m_channel.set_handler(std::move(handler));
    }

    [[nodiscard]] bool exists(std::string_view label) const override;
    Status create(const platform::WindowSpec& wanted) override;
    Result<bool> is_visible(std::string_view label) override;
    Result<bool> is_minimized(std::string_view label) override;
    Status show(std::string_view label) override;
    Status hide(std::string_view label) override;
    Status focus(std::string_view label) override;
    Status unminimize(std::string_view label) override;
    Status set_position(std::string_view label, std::int32_t x, std::int32_t y) override;
    Status set_size(std::string_view label, std::uint32_t width, std::uint32_t height) override;
    Result<std::vector<platform::MonitorRect>> monitors() override;
    Result<platform::PointerPosition> pointer_position() override;
    std::vector<platform::WindowFrame> top_level_windows() override;
    std::optional<platform::DragPoints> drag_points(std::string_view label) override;
    void when_screen_settled(std::function<void()> then) override;
    void step_aside(std::string_view label, bool aside) override;
    Status emit(std::string_view event, std::string payload_json) override;
    bool set_backdrop(std::string_view label, const platform::PixelRows& pixels,
                      const std::vector<platform::OwnPixels>& own = {}) override;
    std::string backdrop_pixels_url(std::string_view label) override;

    [[nodiscard]] bool implements(std::string_view operation) const override;
    void run_operation(const platform::PageCaller& caller, std::string_view operation,
                       const nlohmann::json& args, platform::ReplyFn reply) override;

    // Hides every window and lets go of grabs; used when the program ends.
    void close_all();

    // Hands an event to one page, or holds it for a page still starting.
    void deliver_event(View& view, const std::string& event, const std::string& payload);

    // A dialog a page opened: held until it is answered, and ended with the
    // shell if it is not, so that no answer can reach a shell that is gone.
    void hold_dialog(GtkNativeDialog* dialog);
    void let_go_of_dialog(GtkNativeDialog* dialog);

private:
    View* find(std::string_view label) const;
    Status create_view(const platform::WindowSpec& wanted, const std::string& key);
    // A window and, for the Wayland overlay, its other monitors' surfaces, the first one first.
    std::vector<View*> surfaces_of(std::string_view label) const;
    Status ensure_surfaces(View& first, std::size_t count);
    // Puts one surface on each monitor and tells each which part of the desktop it shows.
    void place_surfaces(View& first);
    bool set_surfaces_backdrop(View& first, const platform::PixelRows& pixels,
                               const std::vector<platform::OwnPixels>& own);
    // layered: the window system shows the picture beneath the window (the
    // page gets its copy, the window paints none).
    bool set_view_backdrop(View& view, const platform::PixelRows& pixels, int scale, bool layered = false);
    enum class KeyboardMove { Open, Enter, Press };
    void keyboard_to(View& view, KeyboardMove move);
    void show_surfaces(View& first);
    void show_surface(View& surface);
    void follow_keyboard_on_wayland(View& view);

    void grab_keyboard(View& view);
    void release_keyboard(View& view);
    static void on_destroy(GtkWidget* widget, void* data);

    platform::EventLoop& m_loop;
    PageChannel m_channel;
    GObjectPtr<WebKitWebContext> m_context;
    WebKitWebView* m_first_view = nullptr;  // later views share its web process
    std::map<std::string, std::unique_ptr<View>, std::less<>> m_views;
    std::uint64_t m_pictures_served = 0;
    bool m_no_picture_layer = false;  // Wayland: the compositor cannot show a picture beneath a window
    // Wayland without a layer shell (GNOME): the compositor gives the keys to
    // whichever overlay window it maps last, which is whichever paints its
    // first frame last. Until then a window of ours that takes the focus
    // hands it to the one chosen to have the keys.
    std::int64_t m_keys_settle_until_us = 0;
    GdkMonitor* m_main_monitor = nullptr;  // Wayland: the main window's monitor when it was last hidden
    std::vector<GObjectPtr<GtkNativeDialog>> m_dialogs;
};

}  // namespace vorel::linux_backend
