#pragma once

#include <memory>
#include <string>

#include "storage.hpp"

namespace vorel::host {

enum class StorageUse { Serve, Admin };

// SQLite (WAL) for records and tokens, one file per image under data_dir.
// Serving takes an exclusive lock on the folder and first sweeps what an
// interrupted run may have left: partial files and files without a record.
Result<std::unique_ptr<Storage>> open_embedded_storage(const std::string& data_dir, StorageUse use);

}  // namespace vorel::host
