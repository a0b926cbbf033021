#include "settings/file_replace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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
        if (m_fd < 0) return true;
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc == 0;
    }

private:
    int m_fd;
};

Error system_error(const char* call) {
    return fail(std::string(call) + ": " + std::strerror(errno));
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Status write_new_file(FileDescriptor& file, std::string_view bytes) {
    if (!write_all(file.get(), bytes)) return system_error("write");
    if (::fsync(file.get()) != 0) return system_error("fsync");
    if (!file.close()) return system_error("close");
    return {};
}

}  // namespace

Status replace_file(const std::filesystem::path& path, std::string_view bytes) {
    std::string temp = path.string() + ".XXXXXX";
    FileDescriptor file(::mkostemp(temp.data(), O_CLOEXEC));
    if (!file.valid()) return system_error("mkostemp");

    Status written = write_new_file(file, bytes);
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = system_error("rename");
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

}  // namespace vorel
