#pragma once

#include <memory>

#include "platform/image_decoder.hpp"
#include "support/result.hpp"

typedef struct _GdkDisplay GdkDisplay;

namespace vorel::linux_backend {

// The whole desktop as one picture, copied straight from the compositor where
// it offers wlroots' screencopy protocol (sway and other wlroots compositors):
// no portal request, no file, no PNG. Each monitor's copy is placed on the
// desktop grid of gdk_monitors.hpp (the logical layout times the largest
// scale); a monitor at a lower scale is enlarged pixel by pixel, so that the
// overlay, which shows it scaled down again, gives back its own pixels.
class WlrScreencopy {
public:
    // None where the compositor lacks the protocol (or GDK is not on Wayland).
    static std::unique_ptr<WlrScreencopy> create(GdkDisplay* display);
    ~WlrScreencopy();
    WlrScreencopy(const WlrScreencopy&) = delete;
    WlrScreencopy& operator=(const WlrScreencopy&) = delete;

    // Fails (and the caller asks the portal) where a monitor cannot be copied:
    // a rotated one, a scale that does not divide the largest, a pixel format
    // other than the 32-bit ones, or a compositor that refuses or does not
    // answer within a second.
    Result<platform::DecodedImage> take();

private:
    struct State;
    explicit WlrScreencopy(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace vorel::linux_backend
