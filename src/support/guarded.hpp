#pragma once

#include <mutex>
#include <utility>

namespace vorel {

// A value kept together with the mutex that guards it. Readers copy the whole
// value out and writers replace it whole, so no reference into the guarded
// value ever outlives the lock, and no caller can hold two of these at once
// by accident.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}

    [[nodiscard]] T get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

    void set(T value) { (void)exchange(std::move(value)); }

    // Returns the previous value so that it is destroyed after the lock is gone.
    T exchange(T value) {
        std::lock_guard lock(m_mutex);
        std::swap(m_value, value);
        return value;
    }

private:
    mutable std::mutex m_mutex;
    T m_value{};
};

}  // namespace vorel
