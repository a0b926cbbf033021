#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace vorel {

// What the system said about a failed file operation: its own text and its
// code (errno on POSIX, the Win32 error code on Windows).
struct OsError {
    std::string text;
    unsigned long code = 0;
};

// "No such file or directory (os error 2)"
std::string describe(const OsError& error);

// A path from UTF-8 text. On Windows a narrow path would be read in the ANSI
// code page, so every path made from text goes through here.
std::filesystem::path path_from_utf8(std::string_view utf8);

// Whole files, byte for byte: no line-end translation on any system.
std::variant<std::vector<std::uint8_t>, OsError> read_whole_file(const std::filesystem::path& path);
// Creates the file or empties an existing one, then writes the bytes.
std::variant<std::monostate, OsError> write_whole_file(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes);

// Puts bytes at path so that, whatever happens part-way (a full disk, a
// crash, a power cut), path holds either its old content or the new one,
// never a mix and never an empty file: the bytes go to a new file in the same
// folder, are flushed to disk, and that file replaces path in one step. On
// failure the new file is removed and the message names the failing call.
Status replace_file(const std::filesystem::path& path, std::string_view bytes);

// Overwrites memory that held a secret; the compiler may not drop the writes.
void wipe_secret(void* data, std::size_t size);

}  // namespace vorel
