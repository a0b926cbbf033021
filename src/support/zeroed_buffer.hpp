#pragma once

#include <cstddef>
#include <cstdint>

#include "support/result.hpp"

namespace vorel {

// A large byte buffer that starts all zero without anyone writing the zeros:
// the pages come zeroed from the kernel and are only paid for when first
// touched. Big ones ask for huge pages, because on virtual machines the
// per-page fault of a fresh 4 KiB page costs more than the pixels written
// into it (a fresh 50 MB buffer took ~170 ms to touch, ~10 ms with huge pages).
class ZeroedBuffer {
public:
    ZeroedBuffer() = default;
    ~ZeroedBuffer();
    ZeroedBuffer(ZeroedBuffer&& other) noexcept;
    ZeroedBuffer& operator=(ZeroedBuffer&& other) noexcept;
    ZeroedBuffer(const ZeroedBuffer&) = delete;
    ZeroedBuffer& operator=(const ZeroedBuffer&) = delete;

    // Fails only when the memory cannot be had.
    static Result<ZeroedBuffer> allocate(std::size_t size);

    [[nodiscard]] std::uint8_t* data() { return m_data; }
    [[nodiscard]] const std::uint8_t* data() const { return m_data; }
    [[nodiscard]] std::size_t size() const { return m_size; }

private:
    ZeroedBuffer(std::uint8_t* data, std::size_t size, std::size_t mapped)
        : m_data(data), m_size(size), m_mapped(mapped) {}
    void release();

    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_mapped = 0;  // bytes mapped, or 0 when the memory came from the heap
};

}  // namespace vorel
