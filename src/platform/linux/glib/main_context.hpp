#pragma once

#include <glib.h>

namespace vorel::linux_backend {

// A main context of its own, made the thread's default for as long as this
// lives: a blocking call that waits on GLib's asynchronous API runs only its
// own sources then, never the UI thread's (or another thread's) while it waits.
class PrivateMainContext {
public:
    PrivateMainContext() : m_context(g_main_context_new()) { g_main_context_push_thread_default(m_context); }
    ~PrivateMainContext() {
        // Deliver what arrived for objects already released, so that no
        // pending dispatch keeps this context alive; whatever else is still
        // queued is dropped with it.
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }
    PrivateMainContext(const PrivateMainContext&) = delete;
    PrivateMainContext& operator=(const PrivateMainContext&) = delete;
    [[nodiscard]] GMainContext* get() const { return m_context; }

private:
    GMainContext* m_context;
};

}  // namespace vorel::linux_backend
