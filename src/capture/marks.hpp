#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/capture_types.hpp"
#include "core/app.hpp"
#include "core/command_args.hpp"
#include "platform/mark_painter.hpp"
#include "support/png.hpp"
#include "support/result.hpp"

namespace vorel {

enum class MarkTool { Pixelate, Box, Rect, Arrow, Text, Highlight };

// One mark on the current capture, in its physical pixels (0, 0 is the
// selection's top-left pixel). Marks may reach past the picture; what lies
// outside is cut off.
struct CaptureMark {
    MarkTool tool = MarkTool::Box;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
    std::int32_t x2 = 0;
    std::int32_t y2 = 0;
    std::uint32_t rgb = 0;
    std::uint32_t line_width = 1;
    std::uint32_t font_size = 16;
    std::uint32_t block = 8;
    std::string text;
};

struct CaptureMarks {
    std::vector<CaptureMark> marks;
};

// Smallest pixelation block: below this, shapes of letters stay readable.
inline constexpr std::uint32_t min_pixelate_block = 8;
inline constexpr std::size_t max_marks = 500;
inline constexpr std::size_t max_mark_text_bytes = 2000;

Result<CaptureMarks> marks_from_json(const nlohmann::json& value);

template <>
inline Result<CaptureMarks> decode_arg<CaptureMarks>(const nlohmann::json& value) {
    return marks_from_json(value);
}

// Draws the marks in order (later ones on top); blocks, boxes and highlights
// here, lines and text through the painter.
Status draw_marks(PngCanvas& canvas, std::span<const CaptureMark> marks, platform::MarkPainter& painter);

// The current capture with these marks over its unmarked pixels becomes the
// current capture; no marks gives the unmarked picture back exactly.
Result<CapturePreview> apply_capture_marks(App& app, const CaptureMarks& marks);

// The current capture's PNG, marks included, on the clipboard as an image.
Status copy_capture_image(App& app);

}  // namespace vorel
