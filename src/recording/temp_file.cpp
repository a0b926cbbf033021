/*
 * Reserves a uniquely named file on disk and then tracks it by path alone, the descriptor being
 * closed at once. A non-empty m_path means this object must delete the file; moving, keeping and
 * removing all clear it.
 */
#include "recording/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace vorel::recording {

Result<TempFile> TempFile::create(const std::filesystem::path& folder, std::string_view prefix,
                                  std::string_view extension) {
    std::string pattern = (folder / std::string(prefix)).string() + "XXXXXX" + std::string(extension);
    // mkostemps() writes the chosen name over the six X's, so it needs a writable, null-terminated
    // buffer, and the suffix length (5 for ".webm") to find them.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkostemps(name.data(), static_cast<int>(extension.size()), O_CLOEXEC);
    if (fd < 0) {
        return fail("Unable to create a file for the recording in " + folder.string() + ": " +
                    std::strerror(errno) + ".");
    }
    ::close(fd);
    return TempFile(std::filesystem::path(name.data()));
}

// The exchange leaves the source empty, so only one object deletes the file.
TempFile::TempFile(TempFile&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

TempFile::~TempFile() {
    remove();
}

std::filesystem::path TempFile::keep() {
    return std::exchange(m_path, {});
}

void TempFile::remove() {
    if (m_path.empty()) return;
    std::error_code ignored;
    // Errors are dropped because the destructor runs this too and must not throw.
    std::filesystem::remove(m_path, ignored);
    m_path.clear();
}

std::filesystem::path default_recording_folder() {
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : temp;
}

}  // namespace vorel::recording
