#pragma once

#include <filesystem>

#include "support/result.hpp"

namespace vorel::recording {

// A new file of our own in a folder (mode 0600, a name nobody else holds),
// removed when this is destroyed unless it was kept.
class TempFile {
public:
    static Result<TempFile> create(const std::filesystem::path& folder, std::string_view prefix,
                                   std::string_view extension);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    // The file stays when this goes; returns its path.
    std::filesystem::path keep();
    void remove();

private:
    explicit TempFile(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

// Where recordings are written while they run: the system's temporary folder
// ($TMPDIR, else /tmp). Not $XDG_RUNTIME_DIR: that is a small tmpfs, and a
// recording held in RAM would defeat streaming it to a file.
std::filesystem::path default_recording_folder();

}  // namespace vorel::recording
