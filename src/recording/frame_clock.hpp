#pragma once

#include <cstdint>

namespace vorel::recording {

// The times frames are due: tick k is start + k / rate, computed from k each
// time, so that rounding never adds up into drift.
class FrameClock {
public:
    FrameClock(std::int64_t start_ns, unsigned frames_per_second)
        : m_start_ns(start_ns), m_rate(frames_per_second == 0 ? 1 : frames_per_second) {}

    [[nodiscard]] std::int64_t start_ns() const { return m_start_ns; }
    [[nodiscard]] std::int64_t due_ns(std::uint64_t tick) const {
        const auto whole = static_cast<std::int64_t>(tick / m_rate);
        const auto part = static_cast<std::int64_t>(tick % m_rate);
        return m_start_ns + whole * 1'000'000'000 + part * 1'000'000'000 / m_rate;
    }
    // The first tick due at or after `now_ns`: where a late grabber resumes,
    // the ticks in between being lost.
    [[nodiscard]] std::uint64_t first_tick_at_or_after(std::int64_t now_ns) const {
        if (now_ns <= m_start_ns) return 0;
        const auto elapsed = static_cast<unsigned __int128>(now_ns - m_start_ns);
        auto tick = static_cast<std::uint64_t>((elapsed * m_rate + 999'999'999) / 1'000'000'000);
        while (tick > 0 && due_ns(tick - 1) >= now_ns) --tick;
        while (due_ns(tick) < now_ns) ++tick;
        return tick;
    }

private:
    std::int64_t m_start_ns;
    unsigned m_rate;
};

}  // namespace vorel::recording
