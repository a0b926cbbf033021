#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/event_loop.hpp"

namespace vorel::linux_backend {

// The GTK main loop as the program's UI thread. Construct it on the thread
// that runs gtk_main().
class GtkEventLoop final : public platform::EventLoop {
public:
    GtkEventLoop();
    void post(std::function<void()> task) override;
    void post_and_wait(std::function<void()> task) override;
    [[nodiscard]] bool on_ui_thread() const override;
    void request_exit(int code) override;

    // What ending the process involves beyond the loop (windows, tray, clipboard):
    // set once by whoever assembles the program. It runs on the UI thread and
    // must not return; without it, request_exit quits gtk_main.
    void set_exit_handler(std::function<void(int code)> handler) { m_exit_handler = std::move(handler); }

    // From now on post_and_wait returns at once without waiting for its task:
    // the UI thread is ending the process and will not run it. Lets threads
    // that wait for the UI thread finish while it waits for them.
    void release_waiters();

private:
    struct Waiters {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
    };
    std::shared_ptr<Waiters> m_waiters = std::make_shared<Waiters>();
    std::thread::id m_ui_thread;
    std::function<void(int)> m_exit_handler;
};

}  // namespace vorel::linux_backend
