#pragma once

#include <memory>

#include "platform/window_system.hpp"

typedef struct _GdkDisplay GdkDisplay;
typedef struct _GdkWindow GdkWindow;

namespace vorel::linux_backend {

// A still picture shown beneath a window in the device pixels of the monitor
// it is on, whatever that monitor's scale: GTK 3 draws only at whole scales,
// so on a 1.5x monitor anything it draws is enlarged to 2x and shrunk again by
// the compositor, and the frozen desktop would come back blurred. The picture
// lies in a subsurface of its own below the window's surface, given the
// window's logical size through the viewporter, so that the compositor maps
// its pixels one to one onto the monitor's; the window above is transparent
// where the picture is to show.
class PictureLayer {
public:
    // None where the compositor lacks a subcompositor or the viewporter, or
    // GDK is not on Wayland.
    static std::unique_ptr<PictureLayer> create(GdkDisplay* display);
    ~PictureLayer();
    PictureLayer(const PictureLayer&) = delete;
    PictureLayer& operator=(const PictureLayer&) = delete;

    // Takes a copy of the pixels (RGBA rows) into memory the compositor reads,
    // ahead of showing them. False where memory ran out.
    bool load(const platform::PixelRows& pixels);
    // Puts the loaded pixels beneath window, spread over width x height
    // logical pixels from its corner; the window must be shown. False where
    // nothing is loaded or the window has no surface.
    bool show(GdkWindow* window, int width, int height);
    // Takes the picture away and lets its memory go.
    void hide();

private:
    struct State;
    explicit PictureLayer(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace vorel::linux_backend
