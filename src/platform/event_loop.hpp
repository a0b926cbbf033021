#pragma once

#include <functional>

namespace vorel::platform {

// The UI thread's loop. Work from other threads reaches it only through post().
class EventLoop {
public:
    virtual ~EventLoop() = default;
    // Runs task on the UI thread, soon. Safe from any thread.
    virtual void post(std::function<void()> task) = 0;
    // Runs task on the UI thread and waits for it. Never call it from the UI thread.
    virtual void post_and_wait(std::function<void()> task) = 0;
    [[nodiscard]] virtual bool on_ui_thread() const = 0;
    // Stops dispatching, tears down windows and tray, and ends the process with code.
    virtual void request_exit(int code) = 0;
};

}  // namespace vorel::platform
