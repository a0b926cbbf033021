/*
 * Builds pictures of desktop rectangles and turns them into PNG captures and data URLs. A live
 * grab intersects the rectangle with each display and joins the pieces on one canvas, while
 * cut_selection and cut_picture take their pixels from a desktop picture frozen earlier.
 * encode_capture then consumes the canvas and yields the capture that the data URL functions read.
 * Rectangles are half-open, their edges are computed in 64 bits, and empty selections are refused
 * before a canvas is allocated.
 */
#include "capture/desktop_capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "support/base64.hpp"

namespace vorel {
namespace {

constexpr std::size_t rgba = 4;

// One axis of a rectangle in desktop coordinates; `end` is the first position past it.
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
    // The buffer must hold at least width x height x 4 bytes, 20000 for a 100 x 50 image. Two
    // 32-bit sizes cannot overflow 64 bits when multiplied, but the further factor of 4 can.
    if (__builtin_mul_overflow(std::uint64_t{w}, std::uint64_t{h}, &bytes) ||
        __builtin_mul_overflow(bytes, std::uint64_t{rgba}, &bytes) || image.pixels.size() < bytes) {
        return fail("Unable to decode screen capture buffer.");
    }
    // Each size is compared first, so the subtraction cannot go below zero, and no sum of offset
    // and size can wrap. On a canvas 100 wide, an image 40 wide fits at dx 60 but not at 61.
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

// Takes the screen as it is now; a picture frozen by the overlay plays no part here.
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
                                     const SelectionRect& rect, std::vector<platform::OwnPixels>* own) {
    // PNG has no empty images, and a canvas beyond the bound would take the
    // machine's memory before failing somewhere less clear.
    if (rect.width == 0 || rect.height == 0) return fail("Capture area is empty.");
    // The product is taken in 64 bits: 65536 x 65536 would come out as 0 in 32 bits and pass the
    // test.
    if (std::uint64_t{rect.width} * rect.height > max_capture_pixels)
        return fail("Capture area is too large.");

    // 64-bit so that an origin far out plus a large rectangle cannot wrap round.
    const Span1D xs{std::int64_t{origin.x} + rect.x, std::int64_t{origin.x} + rect.x + rect.width};
    const Span1D ys{std::int64_t{origin.y} + rect.y, std::int64_t{origin.y} + rect.y + rect.height};

    // Allocated before the grab begins, so running out of memory leaves no grab to end.
    auto canvas = PngCanvas::create(rect.width, rect.height);
    if (!canvas) return fail("Not enough memory for a capture of this size.");

    if (auto began = screen.begin_grab(); !began) return std::move(began).take_error();
    // Ends the grab on each return below, errors included. It is declared after begin_grab has
    // succeeded, so a grab that never began is not ended.
    struct EndGrab {
        platform::ScreenCapture& screen;
        ~EndGrab() { screen.end_grab(); }
    } end_grab{screen};
    auto displays = screen.list_displays();
    if (!displays) return fail("Unable to enumerate displays.");

    for (std::size_t i = 0; i < displays->size(); ++i) {
        const auto& d = (*displays)[i];
        // Intersects the selection with this display. For a selection from 1800 to 2200 and a
        // display from 1920 to 4480, ix0 is 1920 and ix1 is 2200: 280 columns, starting at 0 on
        // the display and at 120 on the canvas.
        const std::int64_t ix0 = std::max(xs.begin, std::int64_t{d.x});
        const std::int64_t ix1 = std::min(xs.end, std::int64_t{d.x} + d.width);
        const std::int64_t iy0 = std::max(ys.begin, std::int64_t{d.y});
        const std::int64_t iy1 = std::min(ys.end, std::int64_t{d.y} + d.height);
        // A display that only touches the selection's edge has a zero-width overlap and is
        // skipped.
        if (ix1 - ix0 <= 0 || iy1 - iy0 <= 0) continue;

        // All four fit their types: the intersection lies inside the display.
        const auto x = static_cast<std::int32_t>(ix0 - d.x);
        const auto y = static_cast<std::int32_t>(iy0 - d.y);
        const auto w = static_cast<std::uint32_t>(ix1 - ix0);
        const auto h = static_cast<std::uint32_t>(iy1 - iy0);
        const auto dx = static_cast<std::uint32_t>(ix0 - xs.begin);
        const auto dy = static_cast<std::uint32_t>(iy0 - ys.begin);

        // There are three outcomes: an error fails the whole grab, true means the pixels are
        // already on the canvas, and false means the piece has to be fetched as an image and
        // pasted.
        auto direct = screen.capture_area_into(i, x, y, w, h, canvas->row(dy) + std::size_t{dx} * rgba,
                                               std::size_t{canvas->width()} * rgba + 1);
        if (!direct) return fail("Unable to capture screen area for one of the monitors.");
        if (direct.value()) continue;

        auto image = screen.capture_area(i, x, y, w, h);
        if (!image) return fail("Unable to capture screen area for one of the monitors.");
        if (auto pasted = paste(*canvas, *image, dx, dy); !pasted) return std::move(pasted).take_error();
    }
    // Collected while the grab is still open, since the guard above ends it on return.
    if (own != nullptr) {
        own->clear();
        for (auto monitor : screen.own_pixels()) {
            // Drops monitors whose pictures cannot be sampled; the cutting code divides by these
            // area sizes and subtracts one from these picture sizes. Dividing the byte count
            // avoids an overflowing product: for 100 x 50, 20000 / 4 / 100 is 50 rows and passes,
            // while 19999 bytes give 49 and the monitor is left out.
            if (monitor.picture == nullptr || monitor.area.width == 0 || monitor.area.height == 0 ||
                monitor.picture->width == 0 || monitor.picture->height == 0 ||
                monitor.picture->pixels.size() / rgba / monitor.picture->width < monitor.picture->height) {
                continue;
            }
            monitor.area.x = static_cast<std::int32_t>(std::int64_t{monitor.area.x} - xs.begin);
            monitor.area.y = static_cast<std::int32_t>(std::int64_t{monitor.area.y} - ys.begin);
            own->push_back(std::move(monitor));
        }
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
    // With rect.x -10, width 100 and a picture 50 wide, columns 0 to 50 are copied and land at
    // column 10 of the result.
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, picture.width());
    const std::int64_t y0 = std::max<std::int64_t>(rect.y, 0);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, picture.height());
    // A selection wholly outside the picture is no error; it yields the blank canvas.
    if (x1 <= x0 || y1 <= y0) return canvas;
    const auto bytes = static_cast<std::size_t>(x1 - x0) * rgba;
    for (std::int64_t y = y0; y < y1; ++y) {
        std::memcpy(canvas->row(static_cast<std::uint32_t>(y - rect.y)) + static_cast<std::size_t>(x0 - rect.x) * rgba,
                    picture.row(static_cast<std::uint32_t>(y)) + static_cast<std::size_t>(x0) * rgba, bytes);
    }
    return canvas;
}

namespace {

// Where an edge at picture pixel `edge` falls among a monitor's own pixels:
// `own` of them span `grid` picture pixels from `start`. The page rounds the
// same way for the size it shows, so both say the same size.
std::int64_t own_edge(std::int64_t edge, std::int64_t start, std::uint32_t grid, std::uint32_t own) {
    // Multiplying before dividing keeps the fraction for the rounding. With 1920 own pixels across
    // 3840 picture pixels, edge 101 maps to 50.5 and rounds to 51.
    return std::llround(static_cast<double>((edge - start) * std::int64_t{own}) / grid);
}

// The far edges may coincide, because x1 and y1 lie one past the last pixel.
bool contains(const platform::DisplayRect& area, std::int64_t x0, std::int64_t y0, std::int64_t x1,
              std::int64_t y1) {
    return x0 >= area.x && y0 >= area.y && x1 <= std::int64_t{area.x} + area.width &&
           y1 <= std::int64_t{area.y} + area.height;
}

// Length shared by two half-open ranges: 0 to 100 and 80 to 200 share 20, and ranges that are
// apart or only touch share 0.
std::int64_t overlap(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
    return std::max<std::int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

// The monitor's own pixels from one edge to the other, untouched.
Result<PngCanvas> cut_own(const platform::OwnPixels& monitor, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                          std::int64_t y1) {
    const auto& area = monitor.area;
    const auto& own = *monitor.picture;
    // Rounds edges, not sizes, so two selections that meet at an edge also meet in the monitor's
    // pixels, with no gap or doubled column.
    auto edge = [](std::int64_t e, std::int64_t start, std::uint32_t grid, std::uint32_t size) {
        return std::clamp<std::int64_t>(own_edge(e, start, grid, size), 0, size);
    };
    std::int64_t left = edge(x0, area.x, area.width, own.width);
    std::int64_t right = edge(x1, area.x, area.width, own.width);
    std::int64_t top = edge(y0, area.y, area.height, own.height);
    std::int64_t bottom = edge(y1, area.y, area.height, own.height);
    // A selection thinner than one of the monitor's pixels still takes the one it starts on.
    if (right <= left) {
        // Rounds down here to find the pixel holding the start. With 100 own pixels across 200, a
        // selection from 5 to 6 has both edges rounded to 3; 5 * 100 / 200 gives 2, so column 2 is
        // taken. The clamp keeps a start at the far edge on the last column.
        left = std::clamp<std::int64_t>((x0 - area.x) * own.width / area.width, 0, own.width - 1);
        right = left + 1;
    }
    if (bottom <= top) {
        top = std::clamp<std::int64_t>((y0 - area.y) * own.height / area.height, 0, own.height - 1);
        bottom = top + 1;
    }
    auto canvas = PngCanvas::create(static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top));
    if (!canvas) return fail("Not enough memory for a capture of this size.");
    const auto bytes = static_cast<std::size_t>(right - left) * rgba;
    for (std::int64_t y = top; y < bottom; ++y) {
        std::memcpy(canvas->row(static_cast<std::uint32_t>(y - top)),
                    own.pixels.data() + (static_cast<std::size_t>(y) * own.width + static_cast<std::size_t>(left)) * rgba,
                    bytes);
    }
    return canvas;
}

}  // namespace

// Tries three sources in turn: one monitor's own pixels, a blend of several monitors' pixels at a
// common scale, and the desktop picture itself. The result's size can therefore differ from
// rect's.
Result<PngCanvas> cut_selection(const FrozenDesktop& desktop, const SelectionRect& rect) {
    if (rect.width == 0 || rect.height == 0) return fail("Capture area is empty.");
    const std::int64_t x0 = rect.x;
    const std::int64_t y0 = rect.y;
    const std::int64_t x1 = x0 + rect.width;
    const std::int64_t y1 = y0 + rect.height;
    // Within one monitor of its own pixels: those.
    for (const auto& monitor : desktop.own) {
        if (contains(monitor.area, x0, y0, x1, y1)) return cut_own(monitor, x0, y0, x1, y1);
    }
    // Across monitors: where every part lies on a monitor of its own pixels, at
    // the largest of their scales; where some part lies on the grid's own
    // monitors (the largest scale) or on none, at the grid's.
    double scale_x = 0;
    double scale_y = 0;
    // Sums the overlap areas to learn whether the selection is fully covered, which holds only if
    // the monitors' areas do not overlap each other. For a 300 x 100 selection, 200 columns on one
    // monitor and 100 on another give 20000 + 10000 = 30000, full cover; the first alone would
    // fall back to the picture.
    std::int64_t covered = 0;
    for (const auto& monitor : desktop.own) {
        const auto& a = monitor.area;
        const std::int64_t part = overlap(x0, x1, a.x, std::int64_t{a.x} + a.width) *
                                  overlap(y0, y1, a.y, std::int64_t{a.y} + a.height);
        if (part == 0) continue;
        covered += part;
        // Own pixels per picture pixel; each axis keeps its own maximum.
        scale_x = std::max(scale_x, static_cast<double>(monitor.picture->width) / a.width);
        scale_y = std::max(scale_y, static_cast<double>(monitor.picture->height) / a.height);
    }
    // Past this line at least one monitor overlaps, so both scales are above zero and can be
    // divided by.
    if (covered < std::int64_t{rect.width} * rect.height) return cut_picture(desktop.picture, rect);

    // At scales 0.5 and 0.75 the larger wins, and 300 picture pixels become 225. A very thin
    // selection still gets one pixel.
    const auto width = static_cast<std::uint32_t>(std::max<std::int64_t>(1, std::llround(rect.width * scale_x)));
    const auto height = static_cast<std::uint32_t>(std::max<std::int64_t>(1, std::llround(rect.height * scale_y)));
    // The bound applies to the scaled size, which is what gets allocated, not to rect.
    if (std::uint64_t{width} * height > max_capture_pixels) return fail("Capture area is too large.");
    auto canvas = PngCanvas::create(width, height);
    if (!canvas) return fail("Not enough memory for a capture of this size.");
    // Each pixel of the result from the monitor under its centre, nearest.
    for (std::uint32_t oy = 0; oy < height; ++oy) {
        // Maps the pixel's centre back to picture coordinates. At scale 0.5 each result pixel
        // spans two picture pixels, so row 0 samples at y0 + 1 and row 1 at y0 + 3.
        const double gy = static_cast<double>(y0) + (oy + 0.5) / scale_y;
        std::uint8_t* out = canvas->row(oy);
        for (std::uint32_t ox = 0; ox < width; ++ox) {
            const double gx = static_cast<double>(x0) + (ox + 0.5) / scale_x;
            for (const auto& monitor : desktop.own) {
                const auto& a = monitor.area;
                const auto& own = *monitor.picture;
                // Half-open again, so a point on the border between two monitors belongs to only
                // one of them.
                if (gx < a.x || gy < a.y || gx >= std::int64_t{a.x} + a.width || gy >= std::int64_t{a.y} + a.height)
                    continue;
                // The cast rounds down to the pixel under the point; the minimum guards against
                // floating-point rounding reaching one past the last column.
                const auto px = std::min<std::uint32_t>(static_cast<std::uint32_t>((gx - a.x) * own.width / a.width),
                                                        own.width - 1);
                const auto py = std::min<std::uint32_t>(static_cast<std::uint32_t>((gy - a.y) * own.height / a.height),
                                                        own.height - 1);
                std::memcpy(out + std::size_t{ox} * rgba,
                            own.pixels.data() + (std::size_t{py} * own.width + px) * rgba, rgba);
                break;
            }
        }
    }
    return canvas;
}

Result<CurrentCapture> encode_capture(PngCanvas canvas, PngPreset preset) {
    // Read now, because the canvas is moved into the encoder below.
    const std::uint32_t width = canvas.width();
    const std::uint32_t height = canvas.height();
    auto png = encode_png(std::move(canvas), preset);
    if (!png) return std::move(png).take_error();

    CurrentCapture capture;
    // Held as shared constant bytes, so copies of the capture share one PNG. The unmarked fields
    // stay unset here; complete_capture_selection fills them, and apply_capture_marks refuses a
    // capture without the unmarked pixels.
    capture.pngBytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(png).value());
    capture.mimeType = "image/png";
    capture.width = width;
    capture.height = height;
    return capture;
}

constexpr std::string_view data_scheme = "data:";
constexpr std::string_view base64_marker = ";base64,";

// Must match what append_data_url writes. For "image/png" the prefix is 5 + 9 + 8 = 22 characters,
// and a 3000-byte PNG adds 4000. A capture without a PNG counts only the prefix.
std::size_t data_url_size(const CurrentCapture& capture) {
    const std::size_t png_size = capture.pngBytes ? capture.pngBytes->size() : 0;
    return data_scheme.size() + capture.mimeType.size() + base64_marker.size() +
           base64::encoded_size(png_size);
}

void append_data_url(std::string& out, const CurrentCapture& capture) {
    // One reservation for the whole text avoids regrowing, and copying megabytes, while appending;
    // what `out` already holds is kept.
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
