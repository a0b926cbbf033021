#pragma once

#include <sys/mman.h>

#include <unistd.h>

#include <cstddef>
#include <mutex>
#include <string_view>
#include <utility>

#include "fd.hpp"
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

// An open file: sent with sendfile(2) where it can be, mapped only when its
// bytes are asked for. Closed with the last reference.
class FileBlob final : public Blob {
public:
    FileBlob(Fd fd, std::size_t size) : m_fd(std::move(fd)), m_size(size) {}
    FileBlob(const FileBlob&) = delete;
    FileBlob& operator=(const FileBlob&) = delete;
    ~FileBlob() override {
        if (m_base != nullptr && m_base != MAP_FAILED) ::munmap(m_base, m_size);
    }
    [[nodiscard]] std::string_view bytes() const override {
        if (m_size == 0) return {};
        std::call_once(m_once, [this] {
            m_base = ::mmap(nullptr, m_size, PROT_READ, MAP_SHARED, m_fd.get(), 0);
            if (m_base != MAP_FAILED) ::madvise(m_base, m_size, MADV_SEQUENTIAL);
        });
        if (m_base == MAP_FAILED) return {};
        return {static_cast<const char*>(m_base), m_size};
    }
    [[nodiscard]] int fd() const override { return m_fd.get(); }

private:
    Fd m_fd;
    std::size_t m_size;
    mutable std::once_flag m_once;
    mutable void* m_base = nullptr;
};

}  // namespace vorel::host
