#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen.hpp"
#include "support/result.hpp"

namespace vorel::platform {

enum class WindowKind {
    Normal,   // decorated top-level window, placed by the window manager
    Overlay,  // covers an exact rectangle of the desktop above everything, takes the keyboard
};

struct WindowSpec {
    std::string label;
    std::string title;
    WindowKind kind = WindowKind::Normal;
    int logical_width = 800;  // ignored for overlays, which are placed before showing
    int logical_height = 600;
    bool resizable = true;
    bool transparent_background = false;  // window and web view painted with alpha 0
    bool use_default_icon = true;
};

struct MonitorRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
};

struct PointerPosition {
    std::int32_t x = 0;  // physical pixels of the virtual desktop
    std::int32_t y = 0;
};

// Where the primary button went down and up again on a window.
// A top-level window of the desktop as the user sees it, frame included.
struct WindowFrame {
    std::int32_t x = 0;  // physical pixels of the virtual desktop
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct DragPoints {
    PointerPosition press;
    PointerPosition release;
};

// R, G, B, A rows: the first pixel at `first`, rows `stride` bytes apart.
struct PixelRows {
    const std::uint8_t* first = nullptr;
    std::size_t stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Windows addressed by label, each holding one web view that shows the
// program's page. Every call runs on the UI thread.
class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    [[nodiscard]] virtual bool exists(std::string_view label) const = 0;
    virtual Status create(const WindowSpec& wanted) = 0;

    virtual Result<bool> is_visible(std::string_view label) = 0;
    virtual Result<bool> is_minimized(std::string_view label) = 0;
    virtual Status show(std::string_view label) = 0;
    virtual Status hide(std::string_view label) = 0;
    virtual Status focus(std::string_view label) = 0;
    virtual Status unminimize(std::string_view label) = 0;
    // Physical pixels of the virtual desktop.
    virtual Status set_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;
    virtual Status set_size(std::string_view label, std::uint32_t width, std::uint32_t height) = 0;

    virtual Result<std::vector<MonitorRect>> monitors() = 0;

    // Where the pointer is now; fails where the window system cannot tell.
    virtual Result<PointerPosition> pointer_position() { return fail("The pointer position is unknown."); }

    // The desktop's visible top-level windows, topmost first, without ours;
    // empty where the window system does not tell.
    virtual std::vector<WindowFrame> top_level_windows() { return {}; }

    // The last press and release of the primary button on an overlay since it
    // was last shown, in physical pixels as the window system has them (a page
    // sees whole CSS pixels only, which at scale 2 are two device pixels).
    virtual std::optional<DragPoints> drag_points(std::string_view /*label*/) { return std::nullopt; }

    // An overlay above every window lets a window of the desktop's (a keyring's
    // unlock prompt) come above it and have the keyboard while aside, and
    // takes both back after. Where the window system has no such stacking,
    // nothing happens.
    virtual void step_aside(std::string_view /*label*/, bool /*aside*/) {}

    // Calls then on the UI thread once what the user just clicked is off the
    // screen: our hidden windows unmapped, no popup menu (ours or a tray
    // host's) left showing, and the desktop beneath repainted. Never waits
    // more than about a second. The default calls at once.
    virtual void when_screen_settled(std::function<void()> then) { then(); }

    // A still picture the window paints itself, beneath its page, one picture
    // pixel per device pixel from the window's top-left corner, until the window
    // is hidden. It is on screen the moment the window is, while a web view
    // needs a good part of a second to decode a desktop-sized picture of its
    // own. The pixels are copied. False when this window system cannot do it;
    // the page's own drawing is then all there is.
    // `own` holds the monitors whose own pixels the picture does not hold one
    // to one (areas from the picture's corner): where the window system can
    // show a picture in a monitor's device pixels, it shows those.
    virtual bool set_backdrop(std::string_view /*label*/, const PixelRows& /*pixels*/,
                              const std::vector<OwnPixels>& /*own*/ = {}) {
        return false;
    }

    // Where the window's page can read the backdrop's pixels itself, as rows of
    // RGBA bytes (width × 4 each, top row first), for as long as the window
    // keeps the picture: copying raw pixels into a canvas takes the page a few
    // milliseconds where decoding a desktop-sized PNG takes it most of a second.
    // Empty when this window system cannot serve them; the page is then handed
    // the picture as a PNG.
    virtual std::string backdrop_pixels_url(std::string_view /*label*/) { return {}; }

    // Sends an event to the pages that listen to it. payload_json is JSON text
    // made by our own serializer; it reaches the page as data, never as code.
    virtual Status emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace vorel::platform
