/*
 * Hands callables to GLib's default main context and lets a caller wait until one has run. The
 * constructor records the current thread as the UI thread, and post_and_wait and request_exit
 * compare against it to choose between calling directly and posting.
 */
#include "platform/linux/gtk_event_loop.hpp"

#include <condition_variable>
#include <mutex>

#include <gtk/gtk.h>

namespace vorel::linux_backend {
namespace {

gboolean run_task(gpointer data) {
    auto* task = static_cast<std::function<void()>*>(data);
    (*task)();
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

GtkEventLoop::GtkEventLoop() : m_ui_thread(std::this_thread::get_id()) {}

void GtkEventLoop::post(std::function<void()> task) {
    // The callable moves to the heap because it must outlive this call; GLib calls free_task once
    // it is finished with it.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task,
                               new std::function<void()>(std::move(task)), free_task);
}

void GtkEventLoop::post_and_wait(std::function<void()> task) {
    if (on_ui_thread()) {
        // Waiting here would wait for ourselves; run it in place instead.
        task();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Capturing locals by reference works because this function does not return before done is
    // set.
    post([&] {
        task();
        // Notifying under the lock keeps the waiter from returning, and so destroying cv, before
        // notify_one has finished.
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock lock(m);
    // The predicate covers a task that finished before the wait began.
    cv.wait(lock, [&] { return done; });
}

bool GtkEventLoop::on_ui_thread() const { return std::this_thread::get_id() == m_ui_thread; }

// Without a handler and outside gtk_main this does nothing, and the code is dropped.
void GtkEventLoop::request_exit(int code) {
    auto finish = [this, code] {
        if (m_exit_handler) {
            m_exit_handler(code);
        } else if (gtk_main_level() > 0) {
            gtk_main_quit();
        }
    };
    if (on_ui_thread()) {
        finish();
    } else {
        post(finish);
    }
}

}  // namespace vorel::linux_backend
