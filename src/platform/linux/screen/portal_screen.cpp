/*
 * Serves screen areas by cutting them out of one picture of the whole desktop. begin_grab()
 * fetches the monitor layout and the picture and works out the span the monitors cover; until
 * end_grab() or the next begin_grab(), the list of displays and the area captures are answered
 * from that stored state. Coordinates are converted from a display to the span, and from the span
 * to the picture, which may have another scale.
 */
#include "platform/linux/screen/portal_screen.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vorel::linux_backend {

// Adapts a source that yields just a picture to the DesktopSource form, with an empty own list, so
// that both constructors lead to the same begin_grab().
PictureScreenCapture::PictureScreenCapture(MonitorSource monitors, PictureSource picture)
    : PictureScreenCapture(std::move(monitors), DesktopSource([source = std::move(picture)]() -> Result<DesktopPicture> {
          auto taken = source();
          if (!taken) return std::move(taken).take_error();
          return DesktopPicture{std::move(taken).value(), {}};
      })) {}

PictureScreenCapture::PictureScreenCapture(MonitorSource monitors, DesktopSource desktop)
    : m_monitors(std::move(monitors)), m_source(std::move(desktop)) {}

// An empty m_displays is what marks "no picture": list_displays() then fails and each index is out
// of range for capture_area_into(), so the old span values left in place are not used.
void PictureScreenCapture::end_grab() {
    m_picture = {};
    m_own.clear();
    m_displays.clear();
}

Status PictureScreenCapture::begin_grab() {
    // A failed grab must not leave the previous picture to be cut from.
    end_grab();
    const auto monitors = m_monitors();
    auto taken = m_source();
    if (!taken) return std::move(taken).take_error();
    m_picture = std::move(taken->picture);
    m_own = std::move(taken->own);

    for (const auto& m : in_desktop_pixels(monitors)) m_displays.push_back({m.x, m.y, m.width, m.height});
    if (m_displays.empty()) {
        // No monitor known: the picture is the desktop, one pixel for one.
        m_displays.push_back({0, 0, m_picture.width, m_picture.height});
    }
    const auto span = span_of(m_displays);
    m_left = span.left;
    m_top = span.top;
    // At least 1, because capture_area_into() divides by the width and height when it scales.
    m_width = std::max<std::int64_t>(span.width, 1);
    m_height = std::max<std::int64_t>(span.height, 1);
    return {};
}

Result<std::vector<platform::DisplayRect>> PictureScreenCapture::list_displays() {
    if (m_displays.empty()) return fail("No picture of the desktop has been taken.");
    return m_displays;
}

// x and y are relative to the display, and into must hold height rows of stride bytes. Pixels
// outside the desktop are not written, so they keep what the caller put there.
Result<bool> PictureScreenCapture::capture_area_into(std::size_t display_index, std::int32_t x,
                                                     std::int32_t y, std::uint32_t width,
                                                     std::uint32_t height, std::uint8_t* into,
                                                     std::size_t stride) {
    if (display_index >= m_displays.size()) return fail("Unknown display.");
    const auto& d = m_displays[display_index];
    const std::int64_t pw = m_picture.width;
    const std::int64_t ph = m_picture.height;
    // With a monitor left of the main one, m_left might be -1280; x 10 on the display at 0 is then
    // column 1290 of the span. 64 bits keep the sums from overflowing.
    const std::int64_t ax = std::int64_t{d.x} + x - m_left;  // desktop pixels from the picture's corner
    const std::int64_t ay = std::int64_t{d.y} + y - m_top;
    const bool one_to_one = pw == m_width && ph == m_height;

    for (std::uint32_t k = 0; k < height; ++k) {
        const std::int64_t row = ay + k;
        if (row < 0 || row >= m_height) continue;  // beyond the picture: stays transparent
        const std::int64_t py = one_to_one ? row : row * ph / m_height;
        const std::uint8_t* src = m_picture.rgba.data() + static_cast<std::size_t>(py * pw) * 4;
        std::uint8_t* dst = into + std::size_t{k} * stride;
        if (one_to_one) {
            // Clips the row to the picture. For ax -5, width 20 and a picture 100 wide, columns 0
            // to 14 are copied to the destination starting at its pixel 5.
            const std::int64_t from = std::max<std::int64_t>(ax, 0);
            const std::int64_t to = std::min<std::int64_t>(ax + width, pw);
            if (to > from) {
                std::memcpy(dst + static_cast<std::size_t>(from - ax) * 4,
                            src + static_cast<std::size_t>(from) * 4,
                            static_cast<std::size_t>(to - from) * 4);
            }
            continue;
        }
        // The picture came at another scale than the desktop's grid: nearest pixel.
        for (std::uint32_t i = 0; i < width; ++i) {
            const std::int64_t column = ax + i;
            if (column < 0 || column >= m_width) continue;
            // Rounds down, so for a picture 1920 wide on a desktop of 3840, columns 0 and 1 both
            // take pixel 0 and column 3839 takes the last one, 1919.
            const std::int64_t px = column * pw / m_width;
            std::memcpy(dst + std::size_t{i} * 4, src + static_cast<std::size_t>(px) * 4, 4);
        }
    }
    return true;
}

Result<platform::RgbaImage> PictureScreenCapture::capture_area(std::size_t display_index, std::int32_t x,
                                                               std::int32_t y, std::uint32_t width,
                                                               std::uint32_t height) {
    return platform::capture_area_in_rows(*this, display_index, x, y, width, height);
}

}  // namespace vorel::linux_backend
