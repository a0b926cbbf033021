#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "recording/frame.hpp"

namespace vorel::recording {

// The bounded queue between the grabber and the encoder. It owns a fixed
// number of frame buffers, allocated up front: the grabber takes a free one,
// fills it and queues it; the encoder takes queued ones in order and gives
// them back. When the encoder falls behind there is no free buffer, the
// grabber's frame is dropped (and counted by the caller), and memory never
// grows past the pool.
class FramePool {
public:
    using Slot = std::size_t;

    FramePool(std::size_t capacity, std::uint32_t width, std::uint32_t height);

    // The grabber's side: a buffer to fill, or none when all are queued or in the encoder.
    std::optional<Slot> take_free();
    void queue(Slot slot);
    // Returns a buffer the grabber did not use (nothing new on screen).
    void give_back_unused(Slot slot);

    // The encoder's side: the oldest queued buffer, waiting until `deadline`;
    // none when the deadline passed or the pool was closed and is empty.
    std::optional<Slot> take_queued(std::chrono::steady_clock::time_point deadline);
    void release(Slot slot);

    // No more frames will be queued: a waiting encoder wakes up once the
    // queue is empty. With `discard`, frames still queued are thrown away.
    enum class Pending { Keep, Discard };
    void close(Pending pending);

    // Closed, and the encoder has taken every queued frame.
    [[nodiscard]] bool drained() const;

    Frame& frame(Slot slot) { return m_frames[slot]; }
    [[nodiscard]] std::size_t capacity() const { return m_frames.size(); }
    [[nodiscard]] std::size_t queued() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<Frame> m_frames;
    std::vector<Slot> m_free;
    std::deque<Slot> m_queued;
    bool m_closed = false;
};

}  // namespace vorel::recording
