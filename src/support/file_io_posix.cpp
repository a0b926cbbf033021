/*
 * Reads, writes and replaces whole files through POSIX descriptors, retrying reads and writes that
 * a signal interrupts. FileDescriptor owns each descriptor, while last_error and call_failed turn
 * errno into the returned error, so they have to run straight after the failing call. replace_file
 * depends on its order: write, fsync and close the temporary file, rename it over the target, then
 * fsync the folder.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "support/file_io.hpp"

namespace vorel {
namespace {

// Closes a descriptor on every path out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { (void)close(); }

    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }
    // Closing can report a failed write-back, so it is checked where it matters.
    bool close() {
        // A second call does nothing, so the destructor can follow an explicit close.
        if (m_fd < 0) return true;
        const int rc = ::close(m_fd);
        // Cleared whatever close returned: the number may soon belong to another file, and closing
        // it again would hit that one. EINTR counts as success because Linux has released the
        // descriptor by then.
        m_fd = -1;
        return rc == 0 || errno == EINTR;
    }

private:
    int m_fd;
};

OsError last_error() {
    const int code = errno;
    return OsError{std::system_category().message(code), static_cast<unsigned long>(code)};
}

Error call_failed(const char* call) {
    return fail(std::string(call) + ": " + std::strerror(errno));
}

// write may take fewer bytes than asked, so the span shrinks by n and the rest goes in the next
// round; an empty span succeeds without a call.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

Status write_new_file(FileDescriptor& file, std::span<const std::uint8_t> bytes) {
    if (!write_all(file.get(), bytes)) return call_failed("write");
    if (::fsync(file.get()) != 0) return call_failed("fsync");
    if (!file.close()) return call_failed("close");
    return {};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view utf8) {
    // File names here are bytes; UTF-8 passes through unchanged.
    return std::filesystem::path(std::string(utf8));
}

std::variant<std::vector<std::uint8_t>, OsError> read_whole_file(const std::filesystem::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return last_error();
    std::vector<std::uint8_t> content;
    std::uint8_t buffer[65536];
    while (true) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();  // a folder opens like a file and fails here
        }
        content.insert(content.end(), buffer, buffer + n);
    }
    return content;
}

std::variant<std::monostate, OsError> write_whole_file(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes) {
    // O_TRUNC empties the file before anything is written, so a later failure leaves it cut short.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.valid()) return last_error();
    if (!write_all(file.get(), bytes)) return last_error();
    // Some file systems report a failed write only here.
    if (!file.close()) return last_error();
    return std::monostate{};
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes) {
    // mkostemp fills in the six X characters inside temp itself, so temp then holds the real name
    // for rename and unlink. A name beside the target keeps both on one file system, which rename
    // needs.
    std::string temp = path.string() + ".XXXXXX";
    FileDescriptor file(::mkostemp(temp.data(), O_CLOEXEC));
    if (!file.valid()) return call_failed("mkostemp");

    Status written = write_new_file(file, as_bytes(bytes));
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = call_failed("rename");
    // written already holds its message, so the cleanup calls may change errno.
    if (!written) {
        (void)file.close();
        ::unlink(temp.c_str());
        return written;
    }

    // Make the rename itself durable; the new content is complete either way,
    // so a failure here is not worth failing the save for.
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) (void)::fsync(dir.get());
    return {};
}

void wipe_secret(void* data, std::size_t size) {
    explicit_bzero(data, size);
}

}  // namespace vorel
