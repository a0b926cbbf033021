#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace vorel {

// Lets one party ask work running elsewhere to stop. The work checks
// cancelled() at its safe points; work that sleeps in a wait of its own (a
// socket poll) registers a waker so that a cancel reaches it at once.
// Copies share one state.
class CancelToken {
    struct State {
        std::atomic<bool> cancelled{false};
        std::mutex mutex;
        std::function<void()> waker;
    };

public:
    CancelToken() : m_state(std::make_shared<State>()) {}

    [[nodiscard]] bool cancelled() const { return m_state->cancelled.load(std::memory_order_acquire); }

    void cancel() const {
        std::lock_guard lock(m_state->mutex);
        m_state->cancelled.store(true, std::memory_order_release);
        if (m_state->waker) m_state->waker();
    }

    // Keeps the waker registered while it lives: a cancel either came before
    // (and cancelled() says so) or calls the waker.
    class WakerScope {
    public:
        WakerScope(const CancelToken& token, std::function<void()> waker) : m_state(token.m_state) {
            std::lock_guard lock(m_state->mutex);
            m_state->waker = std::move(waker);
        }
        ~WakerScope() {
            std::lock_guard lock(m_state->mutex);
            m_state->waker = nullptr;
        }
        WakerScope(const WakerScope&) = delete;
        WakerScope& operator=(const WakerScope&) = delete;

    private:
        std::shared_ptr<State> m_state;
    };

private:
    std::shared_ptr<State> m_state;
};

}  // namespace vorel
