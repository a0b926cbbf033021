#pragma once

#include <memory>

#include "platform/linux/glib/gdk_monitors.hpp"
#include "support/result.hpp"

typedef struct _GdkDisplay GdkDisplay;

namespace vorel::linux_backend {

// The whole desktop as one picture, copied straight from the compositor where
// it offers wlroots' screencopy protocol (sway and other wlroots compositors):
// no portal request, no file, no PNG. Each monitor's copy is placed on the
// desktop grid of gdk_monitors.hpp (the logical layout times the largest GDK
// scale), enlarged pixel by pixel where the monitor's scale is lower or
// fractional; such a monitor's copy also comes as it is, so that what the
// user selects on it comes in its own pixels.
class WlrScreencopy {
public:
    // None where the compositor lacks the protocol (or GDK is not on Wayland).
    static std::unique_ptr<WlrScreencopy> create(GdkDisplay* display);
    ~WlrScreencopy();
    WlrScreencopy(const WlrScreencopy&) = delete;
    WlrScreencopy& operator=(const WlrScreencopy&) = delete;

    // Fails (and the caller asks the portal) where a monitor cannot be copied:
    // a rotated one, a pixel format other than the 32-bit ones, or a compositor
    // that refuses or does not answer within a second.
    Result<DesktopPicture> take();

private:
    struct State;
    explicit WlrScreencopy(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace vorel::linux_backend
