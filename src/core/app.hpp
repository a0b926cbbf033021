#pragma once

#include <atomic>
#include <memory>

#include "core/app_state.hpp"
#include "core/requests.hpp"
#include "platform/clipboard.hpp"
#include "platform/credentials.hpp"
#include "platform/event_loop.hpp"
#include "platform/hotkeys.hpp"
#include "platform/mark_painter.hpp"
#include "platform/paths.hpp"
#include "platform/screen.hpp"
#include "platform/tray.hpp"
#include "platform/window_system.hpp"
#include "support/png.hpp"

namespace vorel {

// The platform services one running program talks to. Tests plug fakes in.
struct Services {
    platform::EventLoop& loop;
    platform::WindowSystem& windows;
    platform::ScreenCapture& screen;
    platform::CredentialStore& credentials;
    platform::Clipboard& clipboard;
    platform::HotkeyService& hotkeys;
    platform::TrayService& tray;
    platform::PathService& paths;
    platform::MarkPainter& painter;
};

// The application handle: what every command, window, tray and shortcut
// handler reaches. It lives from start to exit.
// The desktop as one picture on its grid, and the monitors whose own pixels
// the grid does not hold one to one (their areas relative to the picture's
// corner).
struct FrozenDesktop {
    PngCanvas picture;
    std::vector<platform::OwnPixels> own;
};

struct App {
    explicit App(Services s) : services(s) {}
    Services services;
    AppState state;
    // Set while the main window is hidden for a capture started from it. Read
    // and written on the UI thread only.
    bool main_hidden_for_capture = false;
    // The desktop as the overlay froze it, kept while the overlay is open: a
    // selection is cut from the very pixels the user chose it on. The screen
    // itself shows our overlay by then, and what a window system gives back
    // for a window drawn by a web engine depends on how that engine renders.
    // UI thread only.
    std::shared_ptr<const FrozenDesktop> overlay_picture;
    // Set while an upload runs; a second one is refused meanwhile.
    std::atomic<bool> upload_running{false};
    // Declared last: destroyed first, so its threads are joined while the
    // state and services they use still exist.
    RequestRegistry requests;
};

}  // namespace vorel
