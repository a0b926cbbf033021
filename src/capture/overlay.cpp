#include "capture/overlay.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/desktop_capture.hpp"
#include "core/main_window.hpp"

namespace vorel {
namespace {

constexpr std::string_view started_event = "capture://started";

struct DesktopBounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The union of all monitors; a 1280 x 720 desktop when the list is empty.
DesktopBounds desktop_bounds(const std::vector<platform::MonitorRect>& monitors) {
    std::int64_t min_x = 0, min_y = 0, max_x = 1280, max_y = 720;
    if (!monitors.empty()) {
        min_x = min_y = std::numeric_limits<std::int64_t>::max();
        max_x = max_y = std::numeric_limits<std::int64_t>::min();
        for (const auto& m : monitors) {
            min_x = std::min<std::int64_t>(min_x, m.x);
            min_y = std::min<std::int64_t>(min_y, m.y);
            max_x = std::max<std::int64_t>(max_x, std::int64_t{m.x} + m.width);
            max_y = std::max<std::int64_t>(max_y, std::int64_t{m.y} + m.height);
        }
    }
    // A degenerate list still yields a 1 x 1 desktop; sizes beyond 32 bits are
    // left for the capture's own size bound to refuse.
    auto side = [](std::int64_t extent) {
        return static_cast<std::uint32_t>(
            std::clamp<std::int64_t>(extent, 1, std::numeric_limits<std::uint32_t>::max()));
    };
    return {static_cast<std::int32_t>(min_x), static_cast<std::int32_t>(min_y), side(max_x - min_x),
            side(max_y - min_y)};
}

// Monitors and the pointer in the picture's own coordinates, so that the page
// can put its help line and panel where a monitor shows them.
// A monitor with pixels of its own also gives their count ("ownWidth",
// "ownHeight"), so that sizes and positions are shown in them.
std::string layout_json(const std::vector<platform::MonitorRect>& monitors, const DesktopBounds& bounds,
                        const Result<platform::PointerPosition>& pointer,
                        const std::vector<platform::WindowFrame>& windows,
                        const std::vector<platform::OwnPixels>& own) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& m : monitors) {
        nlohmann::ordered_json item;
        item["x"] = std::int64_t{m.x} - bounds.x;
        item["y"] = std::int64_t{m.y} - bounds.y;
        item["width"] = m.width;
        item["height"] = m.height;
        item["primary"] = m.primary;
        for (const auto& o : own) {
            if (o.area.x != item["x"] || o.area.y != item["y"] || o.area.width != m.width || o.area.height != m.height)
                continue;
            item["ownWidth"] = o.picture->width;
            item["ownHeight"] = o.picture->height;
        }
        list.push_back(std::move(item));
    }
    nlohmann::ordered_json where = nullptr;
    if (pointer) where = {{"x", std::int64_t{pointer->x} - bounds.x}, {"y", std::int64_t{pointer->y} - bounds.y}};
    // Topmost first, as the window system stacks them, for snapping a click to a window.
    nlohmann::ordered_json frames = nlohmann::ordered_json::array();
    for (const auto& w : windows) {
        nlohmann::ordered_json item;
        item["x"] = std::int64_t{w.x} - bounds.x;
        item["y"] = std::int64_t{w.y} - bounds.y;
        item["width"] = w.width;
        item["height"] = w.height;
        frames.push_back(std::move(item));
    }
    return R"(,"monitors":)" + list.dump() + R"(,"pointer":)" + where.dump() + R"(,"windows":)" + frames.dump();
}

// {"background":{"dataUrl":"…","width":W,"height":H},"monitors":[…],"pointer":…},
// written in one piece: the Base64 text is megabytes and goes straight into
// the event's text.
std::string background_payload(const CurrentCapture& capture, const std::string& layout) {
    static constexpr std::string_view head = R"({"background":{"dataUrl":")";
    const std::string tail = R"(","width":)" + std::to_string(capture.width) + R"(,"height":)" +
                             std::to_string(capture.height) + "}" + layout + "}";
    std::string payload;
    payload.reserve(head.size() + data_url_size(capture) + tail.size());
    payload += head;
    // Only Base64 and "data:image/png;base64,": nothing JSON needs escaped.
    append_data_url(payload, capture);
    payload += tail;
    return payload;
}

// The same, when the page reads the picture's pixels from the window
// system itself: no PNG is made, and dataUrl stays empty.
std::string pixels_payload(const std::string& pixels_url, std::uint32_t width, std::uint32_t height,
                           const std::string& layout) {
    nlohmann::ordered_json background;
    background["dataUrl"] = "";
    background["width"] = width;
    background["height"] = height;
    background["pixelsUrl"] = pixels_url;
    return R"({"background":)" + background.dump() + layout + "}";
}

}  // namespace

Status ensure_capture_window(App& app) {
    auto& windows = app.services.windows;
    if (windows.exists(capture_label)) return {};
    platform::WindowSpec wanted;
    wanted.label = std::string(capture_label);
    wanted.title = "Capture Overlay";
    wanted.kind = platform::WindowKind::Overlay;
    wanted.resizable = false;
    wanted.transparent_background = true;
    wanted.use_default_icon = true;
    if (!windows.create(wanted)) return fail("Unable to create capture window.");
    return {};
}

Status open_capture_overlay(App& app) {
    if (auto ensured = ensure_capture_window(app); !ensured) return ensured;
    auto& windows = app.services.windows;
    if (!windows.exists(capture_label)) return fail("Capture window is missing.");

    auto monitors = windows.monitors();
    if (!monitors) return fail("Unable to read monitor information.");
    const DesktopBounds bounds = desktop_bounds(*monitors);

    app.state.capture_origin.set(CaptureOrigin{bounds.x, bounds.y});
    // A new session drops the previous capture even if this open fails later,
    // and with it any upload of that capture still in flight.
    app.state.current_capture.set(std::nullopt);
    app.requests.cancel(RequestKind::Upload);

    const auto pointer = windows.pointer_position();
    const auto frames = windows.top_level_windows();
    std::string payload;
    {
        // A fresh picture for every session, kept until the overlay closes.
        app.overlay_picture.reset();
        std::vector<platform::OwnPixels> own;
        auto canvas = grab_screen_region(app.services.screen, app.state.capture_origin.get(),
                                         SelectionRect{0, 0, bounds.width, bounds.height}, &own);
        if (!canvas) return std::move(canvas).take_error();
        const std::string layout = layout_json(*monitors, bounds, pointer, frames, own);
        auto frozen = std::make_shared<FrozenDesktop>(FrozenDesktop{std::move(canvas).value(), std::move(own)});
        const PngCanvas* picture = &frozen->picture;
        // The window paints the picture itself from the moment it is shown, and
        // where it can, serves the page the same pixels; otherwise the page's
        // copy goes as PNG, which takes the web view a while to decode.
        windows.set_backdrop(capture_label,
                             platform::PixelRows{picture->row(0), picture->stride(), picture->width(), picture->height()},
                             frozen->own);
        if (auto url = windows.backdrop_pixels_url(capture_label); !url.empty()) {
            payload = pixels_payload(url, picture->width(), picture->height(), layout);
        } else {
            // Encoding uses its canvas up; the kept picture is encoded from a copy.
            auto copy = cut_picture(*picture, SelectionRect{0, 0, picture->width(), picture->height()});
            auto background = copy ? encode_capture(std::move(copy).value(), PngPreset::Background)
                                   : Result<CurrentCapture>(std::move(copy).take_error());
            if (!background) {
                windows.set_backdrop(capture_label, {});  // lets the hidden window's copy go
                return std::move(background).take_error();
            }
            payload = background_payload(*background, layout);
        }
        app.overlay_picture = std::move(frozen);
    }  // the background's PNG is not kept

    Status shown = [&]() -> Status {
        if (auto s = windows.set_position(capture_label, bounds.x, bounds.y); !s) return s;
        if (auto s = windows.set_size(capture_label, bounds.width, bounds.height); !s) return s;
        if (auto s = windows.show(capture_label); !s) return s;
        if (auto s = windows.focus(capture_label); !s) return s;
        return windows.emit(started_event, std::move(payload));
    }();
    if (!shown) app.overlay_picture.reset();  // no session: nothing to cut from
    return shown;
}

Status close_capture_overlay(App& app) {
    app.state.current_capture.set(std::nullopt);
    app.overlay_picture.reset();
    app.requests.cancel(RequestKind::Upload);
    auto& windows = app.services.windows;
    Status hidden;
    if (windows.exists(capture_label)) hidden = windows.hide(capture_label);
    if (app.main_hidden_for_capture) {
        app.main_hidden_for_capture = false;
        (void)show_main_window(app);
    }
    return hidden;
}

void open_capture_overlay_when_settled(App& app, CaptureTrigger trigger, std::function<void(Status)> done) {
    auto& windows = app.services.windows;
    if (trigger == CaptureTrigger::MainWindow && windows.exists(main_label)) {
        const auto visible = windows.is_visible(main_label);
        if (visible && *visible && windows.hide(main_label)) app.main_hidden_for_capture = true;
    }
    windows.when_screen_settled([&app, done = std::move(done)] {
        Status opened = open_capture_overlay(app);
        // A session that never opened has nothing to close: bring the window back.
        if (!opened && app.main_hidden_for_capture) {
            app.main_hidden_for_capture = false;
            (void)show_main_window(app);
        }
        if (done) done(std::move(opened));
    });
}

}  // namespace vorel
