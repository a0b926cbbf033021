/*
 * Turns a selection into the app's current capture, and later saves or clears it.
 * complete_capture_selection gets the pixels, sets aside an unmarked copy, encodes a PNG and puts
 * the result in app.state.current_capture. Saving reads that same state, so it writes whichever
 * version was stored last, drawn marks included. Clearing empties the state and cancels the upload
 * request. The JSON functions carry selections in, and previews and drag points out.
 */
#include "capture/current_capture.hpp"

#include <array>
#include <cstring>
#include <memory>

#include "capture/desktop_capture.hpp"
#include "capture/overlay.hpp"
#include "support/file_io.hpp"
#include "support/strict_json.hpp"

namespace vorel {
namespace {

constexpr std::string_view struct_expectation = "struct SelectionRect";

template <class T>
Status read_field(const nlohmann::json* field, Result<T> (*read)(const nlohmann::json&), T& into) {
    // An absent field counts as success and leaves `into` alone, so the caller has to check for
    // null itself.
    if (field == nullptr) return {};
    auto value = read(*field);
    if (!value) return std::move(value).take_error();
    into = value.value();
    return {};
}

}  // namespace

// The state changes only at the end, so a failed grab or encode leaves the previous capture in
// place.
Result<CapturePreview> complete_capture_selection(App& app, const SelectionRect& rect) {
    // While the overlay is open the selection comes from the picture it froze;
    // outside a session, from the screen as it is.
    auto canvas = app.overlay_picture ? cut_selection(*app.overlay_picture, rect)
                                      : grab_screen_region(app.services.screen, app.state.capture_origin.get(), rect);
    if (!canvas) return std::move(canvas).take_error();
    // Encoding uses the canvas up; marks need the pixels as they were grabbed.
    auto unmarked = std::make_shared<std::vector<std::uint8_t>>();
    // Copying row by row packs the pixels with nothing between rows, the layout
    // apply_capture_marks reads back: a 100 x 50 canvas gives 400 bytes a row and 20000 in total.
    const std::size_t row_bytes = std::size_t{canvas->width()} * 4;
    unmarked->resize(row_bytes * canvas->height());
    for (std::uint32_t y = 0; y < canvas->height(); ++y) {
        std::memcpy(unmarked->data() + y * row_bytes, canvas->row(y), row_bytes);
    }
    auto capture = encode_capture(std::move(canvas).value(), PngPreset::Selection);
    if (!capture) return std::move(capture).take_error();
    capture->unmarkedRgba = std::move(unmarked);
    // Until marks are drawn both fields hold the same PNG; taking the marks off later brings it
    // back without encoding again.
    capture->unmarkedPng = capture->pngBytes;
    // Has to come before the move below, which gives the capture's contents away.
    CapturePreview preview = make_capture_preview(*capture);
    app.state.current_capture.set(std::move(capture).value());
    return preview;
}

Status save_current_capture(App& app, const std::string& file_path) {
    const auto capture = app.state.current_capture.get();  // shares the bytes, copies none
    if (!capture || !capture->pngBytes) return fail("No capture is currently available.");
    // The system's own words: "No such file or directory (os error 2)".
    const auto written = write_whole_file(path_from_utf8(file_path), *capture->pngBytes);
    if (const auto* error = std::get_if<OsError>(&written)) return fail(describe(*error));
    return {};
}

Status clear_current_capture(App& app) {
    app.state.current_capture.set(std::nullopt);
    // Retake and cancel end the capture an upload in flight was sending.
    app.requests.cancel(RequestKind::Upload);
    return {};
}

Result<OverlayDragPoints> get_drag_points(App& app) {
    auto points = app.services.windows.drag_points(capture_label);
    if (!points) return OverlayDragPoints{};
    const CaptureOrigin origin = app.state.capture_origin.get();
    // Shifts a desktop position to the capture origin: with the origin at x -1920, a press at
    // -1900 becomes 20.
    auto relative = [&](platform::PointerPosition p) {
        return platform::PointerPosition{p.x - origin.x, p.y - origin.y};
    };
    return OverlayDragPoints{platform::DragPoints{relative(points->press), relative(points->release)}};
}

nlohmann::ordered_json to_json(const OverlayDragPoints& drag) {
    // Having no points is a normal answer and becomes JSON null, not an object with empty members.
    if (!drag.points) return nullptr;
    nlohmann::ordered_json out;
    out["press"] = {{"x", drag.points->press.x}, {"y", drag.points->press.y}};
    out["release"] = {{"x", drag.points->release.x}, {"y", drag.points->release.y}};
    return out;
}

nlohmann::ordered_json to_json(const CapturePreview& preview) {
    nlohmann::ordered_json out;
    out["dataUrl"] = preview.dataUrl;
    out["width"] = preview.width;
    out["height"] = preview.height;
    return out;
}

Result<SelectionRect> selection_rect_from_json(const nlohmann::json& value) {
    // These point into `value` and copy nothing. Null means the key was absent, which only the
    // object form can produce.
    const nlohmann::json* x = nullptr;
    const nlohmann::json* y = nullptr;
    const nlohmann::json* width = nullptr;
    const nlohmann::json* height = nullptr;
    if (value.is_array()) {
        if (value.size() < 4) {
            return fail("invalid length " + std::to_string(value.size()) + ", expected " +
                        std::string(struct_expectation) + " with 4 elements");
        }
        if (value.size() > 4) {
            return fail("invalid length " + std::to_string(value.size()) +
                        ", expected fewer elements in array");
        }
        x = &value[0];
        y = &value[1];
        width = &value[2];
        height = &value[3];
    } else if (value.is_object()) {
        // A key that is present with a JSON null still gives a pointer, so it is judged as a value
        // and not reported as missing.
        auto find = [&](const char* key) -> const nlohmann::json* {
            auto it = value.find(key);
            return it == value.end() ? nullptr : &*it;
        };
        x = find("x");
        y = find("y");
        width = find("width");
        height = find("height");
    } else {
        return fail("invalid type: " + json::describe(value) + ", expected " +
                    std::string(struct_expectation));
    }

    // Values that are present are judged first, then absent keys are named.
    SelectionRect rect;
    // All four reads run before the loop looks at them, and the first failure in the order x, y,
    // width, height is reported. With no x and an unreadable y, the message is about y.
    for (const Status& read :
         {read_field(x, json::as_i32, rect.x), read_field(y, json::as_i32, rect.y),
          read_field(width, json::as_u32, rect.width), read_field(height, json::as_u32, rect.height)}) {
        if (!read) return fail(read.error());
    }
    const std::array<std::pair<const char*, const nlohmann::json*>, 4> fields{
        {{"x", x}, {"y", y}, {"width", width}, {"height", height}}};
    for (const auto& [name, field] : fields) {
        if (field == nullptr) return fail(std::string("missing field `") + name + "`");
    }
    return rect;
}

}  // namespace vorel
