#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace vorel::platform {

struct DisplayRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // R, G, B, A; rows top to bottom, no padding
};

// A monitor whose own device pixels are not the desktop grid's: on Wayland the
// grid is the layout at the largest monitor scale, so a monitor at a lower or
// fractional scale spans more grid pixels than it has. `area` is where it lies
// in desktop pixels (as list_displays gives them), `picture` its pixels as the
// compositor drew them.
struct OwnPixels {
    DisplayRect area;
    std::shared_ptr<const RgbaImage> picture;
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // Called once before each grab, ahead of list_displays. A service that reads
    // the whole desktop as one picture (a desktop portal) takes it here and serves
    // the areas asked for afterwards from it. Its failure message is for the user
    // as it stands: it says why the desktop gave no picture.
    virtual Status begin_grab() { return {}; }
    // Called once after each grab: a service that took a whole picture in
    // begin_grab lets it go here (at 4K it is 33 MB an idle program has no use for).
    virtual void end_grab() {}
    // Between begin_grab and end_grab: the monitors whose own pixels differ
    // from the grid's; none where every monitor has one pixel per desktop pixel.
    virtual std::vector<OwnPixels> own_pixels() const { return {}; }
    // Every display with its rectangle in physical pixels, in enumeration order.
    virtual Result<std::vector<DisplayRect>> list_displays() = 0;
    // An area of one display, relative to that display's top-left corner.
    virtual Result<RgbaImage> capture_area(std::size_t display_index, std::int32_t x, std::int32_t y,
                                           std::uint32_t width, std::uint32_t height) = 0;
    // The same area written straight into the caller's RGBA rows (first pixel at
    // `into`, rows `stride` bytes apart, room for exactly width x height pixels),
    // which spares a multi-megabyte buffer per grab. A service whose image can
    // differ in size from the area asked for returns false without writing, and
    // the caller falls back to capture_area.
    virtual Result<bool> capture_area_into(std::size_t /*display_index*/, std::int32_t /*x*/, std::int32_t /*y*/,
                                           std::uint32_t /*width*/, std::uint32_t /*height*/,
                                           std::uint8_t* /*into*/, std::size_t /*stride*/) {
        return false;
    }
};

// capture_area for a service whose capture_area_into always writes the whole
// area: one buffer of the area's size, filled in place.
inline Result<RgbaImage> capture_area_in_rows(ScreenCapture& screen, std::size_t display_index, std::int32_t x,
                                              std::int32_t y, std::uint32_t width, std::uint32_t height) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(std::uint64_t{width} * 4, std::uint64_t{height}, &bytes) ||
        bytes > std::numeric_limits<std::size_t>::max() / 2) {
        return fail("Screen area is too large.");
    }
    RgbaImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(bytes))};
    auto written =
        screen.capture_area_into(display_index, x, y, width, height, image.pixels.data(), std::size_t{width} * 4);
    if (!written) return std::move(written).take_error();
    return image;
}

}  // namespace vorel::platform
