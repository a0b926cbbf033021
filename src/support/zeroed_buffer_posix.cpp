#include "support/zeroed_buffer.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <utility>

namespace vorel {
namespace {

// Below this the heap serves well and a mapping would waste its page rounding.
constexpr std::size_t map_threshold = std::size_t{1} << 20;
constexpr std::size_t page = 4096;

}  // namespace

Result<ZeroedBuffer> ZeroedBuffer::allocate(std::size_t size) {
    if (size < map_threshold) {
        void* p = std::calloc(size == 0 ? 1 : size, 1);
        if (p == nullptr) return fail("Not enough memory.");
        return ZeroedBuffer(static_cast<std::uint8_t*>(p), size, 0);
    }
    const std::size_t mapped = (size + page - 1) / page * page;
    void* p =
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return fail("Not enough memory.");
    // A hint: without transparent huge pages the buffer simply uses small ones.
    (void)madvise(p, mapped, MADV_HUGEPAGE);
    return ZeroedBuffer(static_cast<std::uint8_t*>(p), size, mapped);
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
        munmap(m_data, m_mapped);
    } else {
        std::free(m_data);
    }
    m_data = nullptr;
}

}  // namespace vorel
