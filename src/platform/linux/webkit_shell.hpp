#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/event_loop.hpp"
#include "platform/page_bridge.hpp"
#include "platform/windows.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GdkMonitor GdkMonitor;
typedef struct _GVariant GVariant;

namespace vorel::linux_backend {

// GLIBC_TUNABLES for the web processes, from the program's own value: large
// blocks in huge pages, unless the user already chose about that.
std::string tunables_with_huge_pages(std::string_view current);

// GTK windows, each holding one WebKitGTK view that shows the program's page
// from the embedded assets, and the bridge between those pages and the core.
// Everything here runs on the UI thread; replies and events from other
// threads are posted there first.
class WebKitShell final : public platform::WindowSystem, public platform::PageShell {
public:
    explicit WebKitShell(platform::EventLoop& loop);
    ~WebKitShell() override;
    WebKitShell(const WebKitShell&) = delete;
    WebKitShell& operator=(const WebKitShell&) = delete;

    void set_page_call_handler(platform::PageCallHandler handler) { m_on_call = std::move(handler); }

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

    void run_operation(std::string_view window_label, std::string_view operation,
                       const nlohmann::json& args, platform::ReplyFn reply) override;

    // Hides every window and lets go of grabs; used when the program ends.
    void close_all();

    struct View;

private:
    View* find(std::string_view label) const;
    Status create_view(const platform::WindowSpec& wanted, const std::string& key);
    // A window and, for the Wayland overlay, its other monitors' surfaces, the first one first.
    std::vector<View*> surfaces_of(std::string_view label) const;
    Status ensure_surfaces(View& first, std::size_t count);
    // Puts one surface on each monitor and tells each which part of the desktop it shows.
    void place_surfaces(View& first);
    // layered: the window system shows the picture beneath the window (the
    // page gets its copy, the window paints none).
    bool set_view_backdrop(View& view, const platform::PixelRows& pixels, int scale, bool layered = false);
    void deliver_event(View& view, const std::string& event, const std::string& payload);
    enum class KeyboardMove { Open, Enter, Press };
    void keyboard_to(View& view, KeyboardMove move);
    void on_message(View& view, const std::string& text);
    platform::ReplyFn reply_to(const View& view, std::uint64_t call_id);
    void deliver(const std::string& label, std::uint64_t generation, const char* body, GVariant* arguments);
    void save_dialog(View& view, const nlohmann::json& args, platform::ReplyFn reply);
    void uncover_when_drawn(View& view, bool page_told);
    void show_surface(View& surface);
    // Answers a request for a window's picture; false when the request is not for one.
    bool serve_backdrop_pixels(WebKitURISchemeRequest* request);

    void grab_keyboard(View& view);
    void release_keyboard(View& view);
    static void on_destroy(GtkWidget* widget, void* data);

    platform::EventLoop& m_loop;
    platform::PageCallHandler m_on_call;
    WebKitWebContext* m_context = nullptr;
    WebKitWebView* m_first_view = nullptr;  // later views share its web process
    std::string m_nonce;
    std::map<std::string, std::unique_ptr<View>, std::less<>> m_views;
    std::uint64_t m_pictures_served = 0;
    View* m_calling = nullptr;             // the view whose page made the call being dispatched
    bool m_no_picture_layer = false;  // Wayland: the compositor cannot show a picture beneath a window
    // Wayland without a layer shell (GNOME): the compositor gives the keys to
    // whichever overlay window it maps last, which is whichever paints its
    // first frame last. Until then a window of ours that takes the focus
    // hands it to the one chosen to have the keys.
    std::int64_t m_keys_settle_until_us = 0;
    GdkMonitor* m_main_monitor = nullptr;  // Wayland: the main window's monitor when it was last hidden
};

}  // namespace vorel::linux_backend
