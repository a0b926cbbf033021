#include <sys/mman.h>

#include "support/zeroed_pages.hpp"

namespace vorel {

void* map_zeroed_pages(std::size_t size, std::size_t& mapped) {
    constexpr std::size_t page = 4096;
    mapped = (size + page - 1) / page * page;
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // A hint: without transparent huge pages the buffer simply uses small ones.
    (void)madvise(p, mapped, MADV_HUGEPAGE);
    return p;
}

void unmap_zeroed_pages(void* data, std::size_t mapped) {
    munmap(data, mapped);
}

}  // namespace vorel
