/*
 * Lists the monitors and copies screen rectangles into the caller's memory as RGBA. list_displays
 * keeps the rectangles it returns, and capture_area_into uses them to turn coordinates relative to
 * a display into desktop ones, so the listing has to come first: until then no index is known. A
 * grab goes from the screen into a bitmap in memory and from there, row by row, into the caller's
 * buffer. Enumeration and grab both run under PhysicalPixels so that their coordinates agree.
 */
#include "platform/windows/gdi_screen.hpp"

#include <windows.h>

#include <algorithm>
#include <limits>

#include "platform/windows/physical_pixels.hpp"

namespace vorel::windows_backend {
namespace {

// Gets the address of the result vector through the LPARAM. A monitor whose data cannot be read is
// left out, and TRUE is returned all the same because FALSE would end the enumeration.
BOOL CALLBACK add_monitor(HMONITOR monitor, HDC /*dc*/, LPRECT /*rect*/, LPARAM list) {
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (GetMonitorInfoW(monitor, &info)) {
        const RECT& r = info.rcMonitor;
        reinterpret_cast<std::vector<platform::MonitorRect>*>(list)->push_back(
            {r.left, r.top, static_cast<std::uint32_t>(std::max(0L, r.right - r.left)),
             static_cast<std::uint32_t>(std::max(0L, r.bottom - r.top)),
             (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
    }
    return TRUE;
}

// Owns the GDI objects of one grab, so that an early return at any step releases just those
// obtained so far.
struct DeviceContext {
    HDC screen = nullptr;
    HDC memory = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous = nullptr;
    ~DeviceContext() {
        // A bitmap cannot be deleted properly while it is selected into a context, so the former
        // one goes back in first, and the context is deleted last.
        if (previous != nullptr) SelectObject(memory, previous);
        if (bitmap != nullptr) DeleteObject(bitmap);
        if (memory != nullptr) DeleteDC(memory);
        // A context from GetDC is released; DeleteDC is only for created ones.
        if (screen != nullptr) ReleaseDC(nullptr, screen);
    }
};

}  // namespace

std::vector<platform::MonitorRect> display_monitors() {
    const PhysicalPixels physical;
    std::vector<platform::MonitorRect> monitors;
    EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&monitors));
    return monitors;
}

Result<std::vector<platform::DisplayRect>> GdiScreenCapture::list_displays() {
    std::vector<platform::DisplayRect> displays;
    for (const auto& m : display_monitors()) displays.push_back({m.x, m.y, m.width, m.height});
    // An empty result leaves the list of an earlier call in place.
    if (displays.empty()) return fail("Unable to read the screen size.");
    m_displays = displays;
    return displays;
}

// Writes height rows of width * 4 bytes, row n starting at into + n * stride; the buffer must have
// room for that, and stride must be at least width * 4 to keep rows apart. An empty area succeeds
// without touching the buffer.
Result<bool> GdiScreenCapture::capture_area_into(std::size_t display_index, std::int32_t x, std::int32_t y,
                                                 std::uint32_t width, std::uint32_t height,
                                                 std::uint8_t* into, std::size_t stride) {
    if (display_index >= m_displays.size()) return fail("Unknown display.");
    if (width == 0 || height == 0) return true;
    // The bounds keep width * 4 within a signed 32-bit value, so at most 536870911 pixels across,
    // and let the height be negated as a LONG below.
    if (width > std::numeric_limits<std::int32_t>::max() / 4 ||
        height > std::numeric_limits<std::int32_t>::max()) {
        return fail("Screen area is too large.");
    }
    const auto& d = m_displays[display_index];
    // Monitors left of or above the primary one have negative origins: a display at -1920 with x =
    // 100 reads from -1820. The sum is made in 64 bits so that it is checked before it is
    // narrowed.
    const std::int64_t left = std::int64_t{d.x} + x;
    const std::int64_t top = std::int64_t{d.y} + y;
    if (left < std::numeric_limits<int>::min() || left > std::numeric_limits<int>::max() ||
        top < std::numeric_limits<int>::min() || top > std::numeric_limits<int>::max()) {
        return fail("Screen area is too large.");
    }

    const PhysicalPixels physical;
    DeviceContext dc;
    dc.screen = GetDC(nullptr);
    if (dc.screen == nullptr) return fail("Unable to read the screen.");
    dc.memory = CreateCompatibleDC(dc.screen);
    if (dc.memory == nullptr) return fail("Unable to read the screen.");
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = static_cast<LONG>(width);
    info.bmiHeader.biHeight = -static_cast<LONG>(height);  // negative: rows top to bottom
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    dc.bitmap = CreateDIBSection(dc.memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (dc.bitmap == nullptr || bits == nullptr) return fail("Screen area is too large.");
    dc.previous = SelectObject(dc.memory, dc.bitmap);
    // CAPTUREBLT takes layered (translucent) windows along, as the user sees them.
    if (!BitBlt(dc.memory, 0, 0, static_cast<int>(width), static_cast<int>(height), dc.screen,
                static_cast<int>(left), static_cast<int>(top), SRCCOPY | CAPTUREBLT)) {
        return fail("Unable to read the screen.");
    }
    // GDI may still hold the blit in its batch, and the pixels are read straight from memory next.
    GdiFlush();

    // The DIB holds B, G, R and an unused byte per pixel, rows packed (32 bits keep them aligned).
    const auto* source = static_cast<const std::uint8_t*>(bits);
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* from = source + std::size_t{row} * width * 4;
        std::uint8_t* to = into + std::size_t{row} * stride;
        for (std::uint32_t column = 0; column < width; ++column, from += 4, to += 4) {
            // Red and blue change places: the bytes 10, 20, 30, 0 become 30, 20, 10, 255. The
            // fourth source byte carries no alpha, hence the constant.
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
            to[3] = 255;
        }
    }
    return true;
}

Result<platform::RgbaImage> GdiScreenCapture::capture_area(std::size_t display_index, std::int32_t x,
                                                           std::int32_t y, std::uint32_t width,
                                                           std::uint32_t height) {
    return platform::capture_area_in_rows(*this, display_index, x, y, width, height);
}

}  // namespace vorel::windows_backend
