#pragma once

#include <cstddef>

namespace vorel {

// Large zeroed blocks straight from the system, which hands out zeroed pages
// that cost only once touched. One implementation per platform.
// Returns null when the system refuses; mapped is what unmap_zeroed_pages needs.
void* map_zeroed_pages(std::size_t size, std::size_t& mapped);
void unmap_zeroed_pages(void* data, std::size_t mapped);

}  // namespace vorel
