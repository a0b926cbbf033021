/*
 * Reads, writes and replaces whole files through Win32 handles, with paths turned from UTF-8 into
 * wide text. FileHandle owns each handle, and failures get their text from GetLastError, which a
 * later system call may overwrite. replace_file creates an unused name beside the target, writes,
 * flushes and closes it, and moves it over the target; if one of these steps fails, it deletes the
 * new file.
 */
#include <windows.h>

#include <algorithm>
#include <random>
#include <utility>

#include "support/file_io.hpp"
#include "support/windows_text.hpp"

namespace vorel {
namespace {

class FileHandle {
public:
    explicit FileHandle(HANDLE h) : m_handle(h) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    // Swaps, so the handle held before goes to other, which closes it when it is destroyed.
    FileHandle& operator=(FileHandle&& other) noexcept {
        std::swap(m_handle, other.m_handle);
        return *this;
    }
    ~FileHandle() { (void)close(); }

    [[nodiscard]] HANDLE get() const { return m_handle; }
    [[nodiscard]] bool valid() const { return m_handle != INVALID_HANDLE_VALUE; }
    bool close() {
        if (m_handle == INVALID_HANDLE_VALUE) return true;
        const BOOL closed = CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
        return closed != FALSE;
    }

private:
    HANDLE m_handle;
};

OsError last_error() {
    const DWORD code = GetLastError();
    return OsError{windows_text::system_error_text(code), code};
}

Error call_failed(const char* call) {
    return fail(std::string(call) + ": " + windows_text::system_error_text(GetLastError()));
}

bool write_all(HANDLE file, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit length, so a large buffer goes out in pieces of at most 1 GiB:
        // 2.5 GiB needs at least three calls.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
        bytes = bytes.subspan(written);
    }
    return true;
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(windows_text::to_wide(utf8));
}

std::variant<std::vector<std::uint8_t>, OsError> read_whole_file(const std::filesystem::path& path) {
    // The share flags let the open succeed while others hold the file open for writing or
    // deletion.
    FileHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_error();
    std::vector<std::uint8_t> content;
    std::uint8_t buffer[65536];
    while (true) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return last_error();
        // Success with zero bytes read means the end of the file.
        if (n == 0) break;
        content.insert(content.end(), buffer, buffer + n);
    }
    return content;
}

std::variant<std::monostate, OsError> write_whole_file(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes) {
    FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_error();
    if (!write_all(file.get(), bytes)) return last_error();
    if (!file.close()) return last_error();
    return std::monostate{};
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes) {
    // A new name beside the target; CREATE_NEW never opens someone else's file.
    std::random_device random;
    std::wstring temp;
    FileHandle file(INVALID_HANDLE_VALUE);
    for (int attempt = 0; attempt < 16 && !file.valid(); ++attempt) {
        temp = path.wstring() + L"." + std::to_wstring(random()) + L".tmp";
        file = FileHandle(
            CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        // Only a name already taken is worth another number. The handle swapped out was invalid,
        // so its destructor made no system call and GetLastError still speaks of CreateFileW.
        if (!file.valid() && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (!file.valid()) return call_failed("CreateFileW");

    const std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size());
    Status written;
    // Each step runs only if the one before it succeeded. The close has to precede the move: the
    // handle was opened with share mode 0, which blocks renaming the file while it is open.
    if (!write_all(file.get(), content)) {
        written = call_failed("WriteFile");
    } else if (!FlushFileBuffers(file.get())) {
        written = call_failed("FlushFileBuffers");
    } else if (!file.close()) {
        written = call_failed("CloseHandle");
    } else if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // rename() refuses an existing target on Windows; this replaces it.
        written = call_failed("MoveFileExW");
    }
    // DeleteFileW needs the handle closed for the same reason; close does nothing if the chain
    // already got that far.
    if (!written) {
        (void)file.close();
        DeleteFileW(temp.c_str());
    }
    return written;
}

void wipe_secret(void* data, std::size_t size) {
    SecureZeroMemory(data, size);
}

}  // namespace vorel
