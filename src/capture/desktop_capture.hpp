#pragma once

#include <cstdint>
#include <string>

#include "core/capture_types.hpp"
#include "core/app.hpp"
#include "support/png.hpp"
#include "support/result.hpp"

namespace vorel {

// The most pixels one capture may hold: 2^28, i.e. a 1 GiB canvas (16384 x 16384,
// or three 8K monitors side by side with room to spare). Encoding needs about as
// much again, so anything larger is refused before memory is touched.
inline constexpr std::uint64_t max_capture_pixels = std::uint64_t{1} << 28;

// Grabs rect (relative to the capture origin) from every display it touches,
// pastes the pieces into one picture and encodes it as PNG. Blocks until done.
Result<CurrentCapture> capture_desktop_region(App& app, const SelectionRect& rect, PngPreset preset);

// The same with the screen and origin given, for tools that have no App.
Result<CurrentCapture> capture_screen_region(platform::ScreenCapture& screen, CaptureOrigin origin,
                                             const SelectionRect& rect, PngPreset preset);

// The two halves of the above: the pasted picture, then its PNG.
// With `own`, the monitors whose own pixels the grid does not hold one to one
// come too (areas relative to rect's corner).
Result<PngCanvas> grab_screen_region(platform::ScreenCapture& screen, CaptureOrigin origin,
                                     const SelectionRect& rect, std::vector<platform::OwnPixels>* own = nullptr);
Result<CurrentCapture> encode_capture(PngCanvas canvas, PngPreset preset);

// rect (relative to the picture's top-left corner) cut out of a picture of the
// desktop; what lies outside the picture is transparent.
Result<PngCanvas> cut_picture(const PngCanvas& picture, const SelectionRect& rect);

// A selection (in the picture's pixels) as the user gets it: within one monitor
// that has pixels of its own, those pixels at their own size, never resampled;
// across monitors of different scales, at the largest of their scales (each
// monitor's pixels taken nearest, so the sharpest monitor stays exact);
// elsewhere the picture's own pixels.
Result<PngCanvas> cut_selection(const FrozenDesktop& desktop, const SelectionRect& rect);

CapturePreview make_capture_preview(const CurrentCapture& capture);

// Appends "data:<mime>;base64,<PNG>" to out; the PNG may be megabytes, so this
// writes straight into the caller's text.
void append_data_url(std::string& out, const CurrentCapture& capture);
std::size_t data_url_size(const CurrentCapture& capture);

}  // namespace vorel
