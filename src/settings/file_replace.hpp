#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace vorel {

// Puts bytes at path so that, whatever happens part-way (a full disk, a
// crash, a power cut), path holds either its old content or the new one,
// never a mix and never an empty file: the bytes go to a new file in the same
// folder, are flushed to disk, and that file is renamed over path. On failure
// the new file is removed and the message names the failing call.
Status replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vorel
