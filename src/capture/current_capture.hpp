#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/capture_types.hpp"
#include "core/app.hpp"
#include "core/command_args.hpp"
#include "support/result.hpp"

namespace vorel {

// Grabs the selected rectangle from the screen and keeps it as the current capture.
Result<CapturePreview> complete_capture_selection(App& app, const SelectionRect& rect);

// Writes the current capture's PNG to file_path exactly as stored.
Status save_current_capture(App& app, const std::string& file_path);

Status clear_current_capture(App& app);

nlohmann::ordered_json to_json(const CapturePreview& preview);

// The press and release of the last drag on the overlay, in physical pixels
// relative to the capture origin, as the window system saw them; empty when
// it cannot tell or no drag has ended since the overlay opened.
struct OverlayDragPoints {
    std::optional<platform::DragPoints> points;
};
Result<OverlayDragPoints> get_drag_points(App& app);
nlohmann::ordered_json to_json(const OverlayDragPoints& drag);

// An object with x, y, width and height, or an array of those four in that order.
Result<SelectionRect> selection_rect_from_json(const nlohmann::json& value);

template <>
inline Result<SelectionRect> decode_arg<SelectionRect>(const nlohmann::json& value) {
    return selection_rect_from_json(value);
}

}  // namespace vorel
