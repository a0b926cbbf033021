#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <string_view>

#include "storage.hpp"

namespace vorel::host {

// The bytes of a file mapped for reading; unmapped with the last reference.
class MappedBlob final : public Blob {
public:
    MappedBlob(void* base, std::size_t size) : m_base(base), m_size(size) {}
    MappedBlob(const MappedBlob&) = delete;
    MappedBlob& operator=(const MappedBlob&) = delete;
    ~MappedBlob() override {
        if (m_base != nullptr) ::munmap(m_base, m_size);
    }
    [[nodiscard]] std::string_view bytes() const override { return {static_cast<const char*>(m_base), m_size}; }

private:
    void* m_base;
    std::size_t m_size;
};

}  // namespace vorel::host
