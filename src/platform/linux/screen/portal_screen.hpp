#pragma once

#include <functional>
#include <vector>

#include "platform/image_decoder.hpp"
#include "platform/linux/glib/gdk_monitors.hpp"
#include "platform/screen.hpp"

namespace vorel::linux_backend {

// The screen on Wayland, where a client cannot read other clients' pixels: each
// grab takes one picture of the whole desktop (from the desktop portal) and
// cuts the areas asked for out of it. Displays are the monitors in desktop
// pixels (gdk_monitors.hpp), mapped onto the picture at its own pixel scale, so
// monitors of different scales and places find their own pixels whatever the
// scale the picture came at.
class PictureScreenCapture final : public platform::ScreenCapture {
public:
    using MonitorSource = std::function<std::vector<LogicalMonitor>()>;
    using PictureSource = std::function<Result<platform::DecodedImage>()>;

    // A source that also gives monitors' own pixels (the compositor's copy).
    using DesktopSource = std::function<Result<DesktopPicture>()>;

    PictureScreenCapture(MonitorSource monitors, PictureSource picture);
    PictureScreenCapture(MonitorSource monitors, DesktopSource desktop);

    Status begin_grab() override;
    void end_grab() override;
    std::vector<platform::OwnPixels> own_pixels() const override { return m_own; }
    Result<std::vector<platform::DisplayRect>> list_displays() override;
    Result<platform::RgbaImage> capture_area(std::size_t display_index, std::int32_t x, std::int32_t y,
                                             std::uint32_t width, std::uint32_t height) override;
    Result<bool> capture_area_into(std::size_t display_index, std::int32_t x, std::int32_t y,
                                   std::uint32_t width, std::uint32_t height, std::uint8_t* into,
                                   std::size_t stride) override;

private:
    MonitorSource m_monitors;
    DesktopSource m_source;
    platform::DecodedImage m_picture;
    std::vector<platform::OwnPixels> m_own;
    std::vector<platform::DisplayRect> m_displays;
    // The desktop-pixel rectangle the picture shows.
    std::int64_t m_left = 0;
    std::int64_t m_top = 0;
    std::int64_t m_width = 0;
    std::int64_t m_height = 0;
};

}  // namespace vorel::linux_backend
