/*
 * Moves slot numbers between a stack of free buffers and a first-in, first-out queue, with every
 * move made under one mutex. A slot in neither list belongs to the thread that took it, which is
 * why pixels are filled and read without the lock.
 */
#include "recording/frame_pool.hpp"

namespace vorel::recording {

FramePool::FramePool(std::size_t capacity, std::uint32_t width, std::uint32_t height) : m_frames(capacity) {
    for (std::size_t i = 0; i < capacity; ++i) {
        m_frames[i].allocate(width, height);
        // Pushed in reverse because take_free() pops from the back: a capacity of 3 stores 2, 1,
        // 0, so slot 0 goes out first.
        m_free.push_back(capacity - 1 - i);
    }
}

std::optional<FramePool::Slot> FramePool::take_free() {
    std::lock_guard lock(m_mutex);
    if (m_free.empty() || m_closed) return std::nullopt;
    const Slot slot = m_free.back();
    m_free.pop_back();
    return slot;
}

void FramePool::queue(Slot slot) {
    {
        std::lock_guard lock(m_mutex);
        // After close() the encoder may already be gone, so a late frame goes straight back to the
        // free list.
        if (m_closed) {
            m_free.push_back(slot);
            return;
        }
        m_queued.push_back(slot);
    }
    m_ready.notify_one();
}

void FramePool::give_back_unused(Slot slot) {
    std::lock_guard lock(m_mutex);
    m_free.push_back(slot);
}

std::optional<FramePool::Slot> FramePool::take_queued(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    m_ready.wait_until(lock, deadline, [&] { return !m_queued.empty() || m_closed; });
    // Tests the queue, not m_closed, so frames kept by close() still come out.
    if (m_queued.empty()) return std::nullopt;
    const Slot slot = m_queued.front();
    m_queued.pop_front();
    return slot;
}

void FramePool::release(Slot slot) {
    std::lock_guard lock(m_mutex);
    m_free.push_back(slot);
}

void FramePool::close(Pending pending) {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        if (pending == Pending::Discard) {
            for (const Slot slot : m_queued) m_free.push_back(slot);
            m_queued.clear();
        }
    }
    m_ready.notify_all();
}

bool FramePool::drained() const {
    std::lock_guard lock(m_mutex);
    return m_closed && m_queued.empty();
}

std::size_t FramePool::queued() const {
    std::lock_guard lock(m_mutex);
    return m_queued.size();
}

}  // namespace vorel::recording
