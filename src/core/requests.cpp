/*
 * Gives each request its own thread and keeps an entry for it until the thread is joined or
 * detached. A thread marks its entry finished under the shared mutex, and a later start or
 * shut_down collects it. Cancelling waits for nothing, while shut_down waits up to its limit.
 */
#include "core/requests.hpp"

#include <vector>

namespace vorel {
namespace {

thread_local const RequestContext* t_current = nullptr;

}  // namespace

const RequestContext* current_request() { return t_current; }

RequestRegistry::~RequestRegistry() { shut_down(std::chrono::seconds(5)); }

bool RequestRegistry::start(RequestKind kind, std::function<void()> body) {
    std::unique_lock lock(m_shared->mutex);
    if (m_closed) return false;
    // Threads that ended since the last start are joined here, or they would pile up until
    // shut_down.
    join_finished_locked(lock);
    auto entry = std::make_shared<Entry>();
    entry->context.kind = kind;
    // The thread holds its own shares of the mutex and the entry and does not capture this, so its
    // final bookkeeping works even after the registry is gone.
    std::thread thread([shared = m_shared, entry, body = std::move(body)] {
        t_current = &entry->context;
        body();
        t_current = nullptr;
        std::lock_guard done(shared->mutex);
        entry->finished = true;
        shared->changed.notify_all();
    });
    m_running.push_back(Running{std::move(entry), std::move(thread)});
    return true;
}

void RequestRegistry::cancel(RequestKind kind) {
    std::lock_guard lock(m_shared->mutex);
    for (auto& running : m_running) {
        if (!running.entry->finished && running.entry->context.kind == kind) running.entry->context.cancel.cancel();
    }
}

void RequestRegistry::shut_down(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_shared->mutex);
    m_closed = true;
    for (auto& running : m_running) running.entry->context.cancel.cancel();
    // With no entries left the condition holds at once, so a repeated call does not wait.
    m_shared->changed.wait_for(lock, limit, [this] {
        for (const auto& running : m_running) {
            if (!running.entry->finished) return false;
        }
        return true;
    });
    join_finished_locked(lock);
    // Whatever still runs is stuck where a cancel cannot reach (inside a
    // library's blocking call); the process ends under it.
    for (auto& running : m_running) running.thread.detach();
    // Destroying a std::thread that is still joinable terminates the program, so detaching has to
    // come first.
    m_running.clear();
}

std::size_t RequestRegistry::running() const {
    std::lock_guard lock(m_shared->mutex);
    std::size_t count = 0;
    for (const auto& running : m_running) count += running.entry->finished ? 0 : 1;
    return count;
}

// The caller must hold lock; it is released while joining and held again on return, so m_running
// may have changed meanwhile.
void RequestRegistry::join_finished_locked(std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> done;
    for (auto it = m_running.begin(); it != m_running.end();) {
        if (it->entry->finished) {
            done.push_back(std::move(it->thread));
            it = m_running.erase(it);
        } else {
            ++it;
        }
    }
    // A finished thread still has to leave the lock it marked itself under.
    lock.unlock();
    for (auto& thread : done) thread.join();
    lock.lock();
}

}  // namespace vorel
