#include "capture/desktop_capture.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "support/base64.hpp"

namespace vorel {
namespace {

constexpr std::size_t rgba = 4;

struct Span1D {
    std::int64_t begin;
    std::int64_t end;
};

// Pastes an image the service returned at (dx, dy); every check is done
// before the first byte moves.
Status paste(PngCanvas& canvas, const platform::RgbaImage& image, std::uint32_t dx, std::uint32_t dy) {
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(std::uint64_t{w}, std::uint64_t{h}, &bytes) ||
        __builtin_mul_overflow(bytes, std::uint64_t{rgba}, &bytes) || image.pixels.size() < bytes) {
        return fail("Unable to decode screen capture buffer.");
    }
    if (w > canvas.width() || dx > canvas.width() - w || h > canvas.height() || dy > canvas.height() - h) {
        return fail("Unable to stitch monitor capture.");
    }
    const std::size_t row_bytes = std::size_t{w} * rgba;
    for (std::uint32_t k = 0; k < h; ++k) {
        std::memcpy(canvas.row(dy + k) + std::size_t{dx} * rgba, image.pixels.data() + k * row_bytes,
                    row_bytes);
    }
    return {};
}

}  // namespace

Result<CurrentCapture> capture_desktop_region(App& app, const SelectionRect& rect, PngPreset preset) {
    return capture_screen_region(app.services.screen, app.state.capture_origin.get(), rect, preset);
}

Result<CurrentCapture> capture_screen_region(platform::ScreenCapture& screen, CaptureOrigin origin,
                                             const SelectionRect& rect, PngPreset preset) {
    auto canvas = grab_screen_region(screen, origin, rect);
    if (!canvas) return std::move(canvas).take_error();
    return encode_capture(std::move(canvas).value(), preset);
}

Result<PngCanvas> grab_screen_region(platform::ScreenCapture& screen, CaptureOrigin origin,
                                     const SelectionRect& rect) {
    // PNG has no empty images, and a canvas beyond the bound would take the
    // machine's memory before failing somewhere less clear.
    if (rect.width == 0 || rect.height == 0) return fail("Capture area is empty.");
    if (std::uint64_t{rect.width} * rect.height > max_capture_pixels)
        return fail("Capture area is too large.");

    // 64-bit so that an origin far out plus a large rectangle cannot wrap round.
    const Span1D xs{std::int64_t{origin.x} + rect.x, std::int64_t{origin.x} + rect.x + rect.width};
    const Span1D ys{std::int64_t{origin.y} + rect.y, std::int64_t{origin.y} + rect.y + rect.height};

    auto canvas = PngCanvas::create(rect.width, rect.height);
    if (!canvas) return fail("Not enough memory for a capture of this size.");

    if (auto began = screen.begin_grab(); !began) return std::move(began).take_error();
    struct EndGrab {
        platform::ScreenCapture& screen;
        ~EndGrab() { screen.end_grab(); }
    } end_grab{screen};
    auto displays = screen.list_displays();
    if (!displays) return fail("Unable to enumerate displays.");

    for (std::size_t i = 0; i < displays->size(); ++i) {
        const auto& d = (*displays)[i];
        const std::int64_t ix0 = std::max(xs.begin, std::int64_t{d.x});
        const std::int64_t ix1 = std::min(xs.end, std::int64_t{d.x} + d.width);
        const std::int64_t iy0 = std::max(ys.begin, std::int64_t{d.y});
        const std::int64_t iy1 = std::min(ys.end, std::int64_t{d.y} + d.height);
        if (ix1 - ix0 <= 0 || iy1 - iy0 <= 0) continue;

        // All four fit their types: the intersection lies inside the display.
        const auto x = static_cast<std::int32_t>(ix0 - d.x);
        const auto y = static_cast<std::int32_t>(iy0 - d.y);
        const auto w = static_cast<std::uint32_t>(ix1 - ix0);
        const auto h = static_cast<std::uint32_t>(iy1 - iy0);
        const auto dx = static_cast<std::uint32_t>(ix0 - xs.begin);
        const auto dy = static_cast<std::uint32_t>(iy0 - ys.begin);

        auto direct = screen.capture_area_into(i, x, y, w, h, canvas->row(dy) + std::size_t{dx} * rgba,
                                               std::size_t{canvas->width()} * rgba + 1);
        if (!direct) return fail("Unable to capture screen area for one of the monitors.");
        if (direct.value()) continue;

        auto image = screen.capture_area(i, x, y, w, h);
        if (!image) return fail("Unable to capture screen area for one of the monitors.");
        if (auto pasted = paste(*canvas, *image, dx, dy); !pasted) return std::move(pasted).take_error();
    }
    return canvas;
}

Result<PngCanvas> cut_picture(const PngCanvas& picture, const SelectionRect& rect) {
    if (rect.width == 0 || rect.height == 0) return fail("Capture area is empty.");
    if (std::uint64_t{rect.width} * rect.height > max_capture_pixels)
        return fail("Capture area is too large.");
    auto canvas = PngCanvas::create(rect.width, rect.height);
    if (!canvas) return fail("Not enough memory for a capture of this size.");
    // Beyond the picture the cut stays transparent, as a grab between monitors does.
    const std::int64_t x0 = std::max<std::int64_t>(rect.x, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, picture.width());
    const std::int64_t y0 = std::max<std::int64_t>(rect.y, 0);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, picture.height());
    if (x1 <= x0 || y1 <= y0) return canvas;
    const auto bytes = static_cast<std::size_t>(x1 - x0) * rgba;
    for (std::int64_t y = y0; y < y1; ++y) {
        std::memcpy(canvas->row(static_cast<std::uint32_t>(y - rect.y)) + static_cast<std::size_t>(x0 - rect.x) * rgba,
                    picture.row(static_cast<std::uint32_t>(y)) + static_cast<std::size_t>(x0) * rgba, bytes);
    }
    return canvas;
}

Result<CurrentCapture> encode_capture(PngCanvas canvas, PngPreset preset) {
    const std::uint32_t width = canvas.width();
    const std::uint32_t height = canvas.height();
    auto png = encode_png(std::move(canvas), preset);
    if (!png) return std::move(png).take_error();

    CurrentCapture capture;
    capture.pngBytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(png).value());
    capture.mimeType = "image/png";
    capture.width = width;
    capture.height = height;
    return capture;
}

constexpr std::string_view data_scheme = "data:";
constexpr std::string_view base64_marker = ";base64,";

std::size_t data_url_size(const CurrentCapture& capture) {
    const std::size_t png_size = capture.pngBytes ? capture.pngBytes->size() : 0;
    return data_scheme.size() + capture.mimeType.size() + base64_marker.size() +
           base64::encoded_size(png_size);
}

void append_data_url(std::string& out, const CurrentCapture& capture) {
    out.reserve(out.size() + data_url_size(capture));
    out += data_scheme;
    out += capture.mimeType;
    out += base64_marker;
    if (capture.pngBytes) base64::append(out, *capture.pngBytes);
}

CapturePreview make_capture_preview(const CurrentCapture& capture) {
    CapturePreview preview;
    append_data_url(preview.dataUrl, capture);
    preview.width = capture.width;
    preview.height = capture.height;
    return preview;
}

}  // namespace vorel
