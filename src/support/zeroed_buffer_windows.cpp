/*
 * Takes zeroed pages from VirtualAlloc; MEM_RELEASE requires size 0 and frees the whole
 * reservation, so mapped goes unused.
 */
#include <windows.h>

#include "support/zeroed_pages.hpp"

namespace vorel {

void* map_zeroed_pages(std::size_t size, std::size_t& mapped) {
    mapped = size;
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_zeroed_pages(void* data, std::size_t /*mapped*/) {
    VirtualFree(data, 0, MEM_RELEASE);
}

}  // namespace vorel
