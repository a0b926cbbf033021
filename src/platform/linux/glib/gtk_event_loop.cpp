#include "platform/linux/glib/gtk_event_loop.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtk/gtk.h>

namespace vorel::linux_backend {
namespace {

// Posted tasks, one idle source each in the default main context. GLib could
// carry the task itself, but it locks with futexes TSan cannot see; a hand-off
// under our own mutex keeps races across it visible. Never destroyed, like
// GLib's queue: tasks still waiting at exit go with the process.
struct Handoff {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
};

Handoff& handoff() {
    static auto* queue = new Handoff;
    return *queue;
}

gboolean run_next_task(gpointer) {
    std::function<void()> task;
    {
        auto& queue = handoff();
        std::lock_guard lock(queue.mutex);
        task = std::move(queue.tasks.front());
        queue.tasks.pop_front();
    }
    task();
    return G_SOURCE_REMOVE;
}

}  // namespace

GtkEventLoop::GtkEventLoop() : m_ui_thread(std::this_thread::get_id()) {}

void GtkEventLoop::post(std::function<void()> task) {
    // An idle source always runs in the loop's own iteration, on the UI thread.
    // (g_main_context_invoke would run the task right here, on the caller's
    // thread, whenever the UI thread is not inside the loop at that moment.)
    {
        auto& queue = handoff();
        std::lock_guard lock(queue.mutex);
        queue.tasks.push_back(std::move(task));
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_next_task, nullptr, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

void GtkEventLoop::post_and_wait(std::function<void()> task) {
    if (on_ui_thread()) {
        // Waiting here would wait for ourselves; run it in place instead.
        task();
        return;
    }
    // Shared with the posted task: after a release, this call returns while
    // the task may still be queued.
    struct Done {
        bool value = false;
    };
    auto done = std::make_shared<Done>();
    auto waiters = m_waiters;
    {
        std::lock_guard lock(waiters->mutex);
        if (waiters->released) return;
    }
    post([task = std::move(task), done, waiters] {
        {
            std::lock_guard lock(waiters->mutex);
            if (waiters->released) return;
        }
        task();
        std::lock_guard lock(waiters->mutex);
        done->value = true;
        waiters->changed.notify_all();
    });
    std::unique_lock lock(waiters->mutex);
    waiters->changed.wait(lock, [&] { return done->value || waiters->released; });
}

void GtkEventLoop::release_waiters() {
    std::lock_guard lock(m_waiters->mutex);
    m_waiters->released = true;
    m_waiters->changed.notify_all();
}

bool GtkEventLoop::on_ui_thread() const { return std::this_thread::get_id() == m_ui_thread; }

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
