/*
 * Checks the arithmetic that turns tick numbers into due times, and the pool that hands frame
 * slots from a grabber to an encoder. The clock tests compare due times with exact whole seconds
 * and then search back from a time to its tick. The pool tests lead slots through their cycle:
 * taken free, filled, queued, taken from the queue and released. Both sides run on one thread
 * here, so the waits get deadlines and a fault shows as a failure, not a hang.
 */
#include <gtest/gtest.h>

#include <set>

#include "recording/frame_clock.hpp"
#include "recording/frame_pool.hpp"

namespace vorel::recording {
namespace {

// Rates whose period is no whole number of nanoseconds: a clock that added a
// rounded period each tick would be off by a frame within minutes.
TEST(FrameClock, TicksStayOnTheSecondAtAnyRate) {
    struct Case {
        unsigned rate;
        std::uint64_t ticks;
    };
    for (const Case c :
         {Case{30, 30u * 3600}, Case{15, 15u * 7200}, Case{24, 24u * 1000}, Case{7, 7u * 3601}}) {
        const FrameClock clock(5'000, c.rate);
        // The tick counts are whole multiples of the rate, so the due time is exact: 108000 ticks
        // at 30 per second are 3600 seconds after the start at 5000 ns.
        EXPECT_EQ(clock.due_ns(c.ticks), 5'000 + static_cast<std::int64_t>(c.ticks / c.rate) * 1'000'000'000)
            << c.rate;
        for (std::uint64_t k = 1; k < 200; ++k) {
            const auto step = clock.due_ns(c.ticks + k) - clock.due_ns(c.ticks + k - 1);
            // Rounding may move a step by one nanosecond: at rate 30 the division gives 33333333,
            // and some steps must be 33333334 to keep up.
            EXPECT_LE(std::abs(step - 1'000'000'000 / static_cast<std::int64_t>(c.rate)), 1) << c.rate;
        }
    }
}

TEST(FrameClock, ResumesAtTheFirstTickNotYetPast) {
    const FrameClock clock(1'000'000, 30);
    struct Case {
        std::int64_t now;
        std::uint64_t tick;
    };
    // The edges matter: a time exactly on a tick gives that tick, one nanosecond later gives the
    // next, and a time before the start gives tick 0.
    for (const Case c : {Case{0, 0}, Case{1'000'000, 0}, Case{1'000'001, 1}, Case{clock.due_ns(1), 1},
                         Case{clock.due_ns(1) + 1, 2}, Case{clock.due_ns(90) - 1, 90},
                         Case{clock.due_ns(90), 90}, Case{clock.due_ns(10'000) + 5, 10'001}}) {
        EXPECT_EQ(clock.first_tick_at_or_after(c.now), c.tick) << c.now;
    }
}

TEST(FramePool, HoldsNoMoreFramesThanItsCapacityAndKeepsTheirOrder) {
    FramePool pool(3, 8, 4);
    std::vector<FramePool::Slot> taken;
    while (auto slot = pool.take_free()) {
        taken.push_back(*slot);
        ASSERT_LE(taken.size(), 3u);
    }
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(std::set<FramePool::Slot>(taken.begin(), taken.end()).size(), 3u);
    for (std::size_t i = 0; i < taken.size(); ++i) {
        pool.frame(taken[i]).captured_ns = static_cast<std::int64_t>(i);
        pool.queue(taken[i]);
    }
    // Computed anew at each call, so every wait gets its own 50 ms.
    const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(50); };
    const auto first = pool.take_queued(soon());
    ASSERT_TRUE(first);
    EXPECT_EQ(pool.frame(*first).captured_ns, 0);
    EXPECT_FALSE(pool.take_free()) << "a frame the encoder holds is not free";
    pool.release(*first);
    EXPECT_TRUE(pool.take_free());
    // The slot taken just above was free, not queued, so the next one in the queue is still the
    // second frame.
    EXPECT_EQ(pool.frame(*pool.take_queued(soon())).captured_ns, 1);
}

TEST(FramePool, ClosingWakesTheEncoderAndKeepsOrDiscardsWhatIsQueued) {
    for (const auto pending : {FramePool::Pending::Keep, FramePool::Pending::Discard}) {
        FramePool pool(2, 4, 4);
        pool.queue(*pool.take_free());
        pool.close(pending);
        EXPECT_FALSE(pool.take_free()) << "nothing is grabbed after the end";
        const auto left = pool.take_queued(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        // Keep still hands out the frame queued before the close; Discard has dropped it.
        EXPECT_EQ(left.has_value(), pending == FramePool::Pending::Keep);
        const auto start = std::chrono::steady_clock::now();
        // The queue is empty in both cases now. The deadline is five seconds away, so returning
        // within one shows that the close, not the deadline, ended the call.
        EXPECT_FALSE(pool.take_queued(start + std::chrono::seconds(5)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
            << "a closed pool does not wait";
        EXPECT_TRUE(pool.drained());
    }
}

}  // namespace
}  // namespace vorel::recording
