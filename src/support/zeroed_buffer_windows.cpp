#include <windows.h>

#include <cstdlib>
#include <utility>

#include "support/zeroed_buffer.hpp"

namespace vorel {
namespace {

// Below this the heap serves well and a reservation would waste its rounding.
constexpr std::size_t map_threshold = std::size_t{1} << 20;

}  // namespace

Result<ZeroedBuffer> ZeroedBuffer::allocate(std::size_t size) {
    if (size < map_threshold) {
        void* p = std::calloc(size == 0 ? 1 : size, 1);
        if (p == nullptr) return fail("Not enough memory.");
        return ZeroedBuffer(static_cast<std::uint8_t*>(p), size, 0);
    }
    // Committed pages come zeroed from the system and cost only when touched.
    void* p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p == nullptr) return fail("Not enough memory.");
    return ZeroedBuffer(static_cast<std::uint8_t*>(p), size, size);
}

ZeroedBuffer::~ZeroedBuffer() {
    release();
}

ZeroedBuffer::ZeroedBuffer(ZeroedBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_mapped(std::exchange(other.m_mapped, 0)) {}

ZeroedBuffer& ZeroedBuffer::operator=(ZeroedBuffer&& other) noexcept {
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
        VirtualFree(m_data, 0, MEM_RELEASE);
    } else {
        std::free(m_data);
    }
    m_data = nullptr;
}

}  // namespace vorel
