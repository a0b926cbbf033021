#pragma once

#include <vector>

#include "platform/screen.hpp"
#include "platform/window_system.hpp"

namespace vorel::windows_backend {

// The monitors of the virtual desktop in physical pixels, in the order
// EnumDisplayMonitors gives them, the primary one flagged.
std::vector<platform::MonitorRect> display_monitors();

// Screen grabs through GDI: BitBlt from the screen into a 32-bit top-down DIB
// section, handed out as RGBA with alpha 255. Reads physical pixels whatever
// the process's DPI awareness.
class GdiScreenCapture final : public platform::ScreenCapture {
public:
    Result<std::vector<platform::DisplayRect>> list_displays() override;
    Result<platform::RgbaImage> capture_area(std::size_t display_index, std::int32_t x, std::int32_t y,
                                             std::uint32_t width, std::uint32_t height) override;
    Result<bool> capture_area_into(std::size_t display_index, std::int32_t x, std::int32_t y,
                                   std::uint32_t width, std::uint32_t height, std::uint8_t* into,
                                   std::size_t stride) override;

private:
    std::vector<platform::DisplayRect> m_displays;
};

}  // namespace vorel::windows_backend
