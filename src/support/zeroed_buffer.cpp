/*
 * Owns a zeroed block that comes from calloc when under 1 MiB and from map_zeroed_pages otherwise.
 * m_mapped records which one it was, and release() relies on it to give the memory back the same
 * way.
 */
#include "support/zeroed_buffer.hpp"

#include <cstdlib>
#include <utility>

#include "support/zeroed_pages.hpp"

namespace vorel {
namespace {

// Below this the heap serves well and a mapping would waste its page rounding.
constexpr std::size_t map_threshold = std::size_t{1} << 20;

}  // namespace

Result<ZeroedBuffer> ZeroedBuffer::allocate(std::size_t size) {
    if (size < map_threshold) {
        // calloc may return null for zero bytes, which would look like a failure, so one byte is
        // requested while size stays 0.
        void* p = std::calloc(size == 0 ? 1 : size, 1);
        if (p == nullptr) return fail("Not enough memory.");
        return ZeroedBuffer(static_cast<std::uint8_t*>(p), size, 0);
    }
    std::size_t mapped = 0;
    void* p = map_zeroed_pages(size, mapped);
    if (p == nullptr) return fail("Not enough memory.");
    return ZeroedBuffer(static_cast<std::uint8_t*>(p), size, mapped);
}

ZeroedBuffer::~ZeroedBuffer() {
    release();
}

// Emptying other leaves its destructor nothing to free.
ZeroedBuffer::ZeroedBuffer(ZeroedBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_mapped(std::exchange(other.m_mapped, 0)) {}

ZeroedBuffer& ZeroedBuffer::operator=(ZeroedBuffer&& other) noexcept {
    // Without this test, a self-move would free the block it is about to keep.
    if (this != &other) {
        release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_mapped = std::exchange(other.m_mapped, 0);
    }
    return *this;
}

void ZeroedBuffer::release() {
    if (m_data == nullptr) return;
    if (m_mapped != 0) {
        unmap_zeroed_pages(m_data, m_mapped);
    } else {
        std::free(m_data);
    }
    m_data = nullptr;
}

}  // namespace vorel
