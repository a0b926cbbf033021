#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "s3_client.hpp"
#include "storage.hpp"

namespace vorel::host {

struct ScaleOutSettings {
    std::string postgres;  // libpq connection string
    S3Settings s3;
    std::string spool_dir;  // where upload bodies wait for their checks
    std::int64_t sweep_grace_seconds = 900;
    double store_timeout_seconds = 5;
    // Hot images kept in memory (keys are immutable; deletes evict).
    std::uint64_t cache_bytes = std::uint64_t{64} * 1024 * 1024;
};

struct SweepReport {
    bool ran = false;  // false: another instance holds the sweep lock
    std::size_t removed = 0;
};

class ScaleOutStorage : public Storage {
public:
    // Removes objects with no record that are older than the grace period,
    // if no other instance is sweeping.
    virtual Result<SweepReport> sweep() = 0;
};

// PostgreSQL for tokens and records, S3-compatible object storage for the
// images. Any number of instances may share both. A record is written only
// after its object is stored; what a crash can leave is an object without a
// record, which sweep() removes.
Result<std::unique_ptr<ScaleOutStorage>> open_scale_out_storage(const ScaleOutSettings& settings);

}  // namespace vorel::host
