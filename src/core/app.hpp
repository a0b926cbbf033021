#pragma once

#include "core/app_state.hpp"
#include "platform/clipboard.hpp"
#include "platform/credentials.hpp"
#include "platform/event_loop.hpp"
#include "platform/hotkeys.hpp"
#include "platform/paths.hpp"
#include "platform/screen.hpp"
#include "platform/tray.hpp"
#include "platform/windows.hpp"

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
};

// The application handle: what every command, window, tray and shortcut
// handler reaches. It lives from start to exit.
struct App {
    explicit App(Services s) : services(s) {}
    Services services;
    AppState state;
};

}  // namespace vorel
