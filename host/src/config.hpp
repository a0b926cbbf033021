#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vorel::host {

enum class StorageKind { Embedded, ScaleOut };

struct HostConfig {
    std::string listen_host = "127.0.0.1";
    int listen_port = 8080;
    // Empty means "http://" + the address actually listened on.
    std::string public_base_url;
    std::string data_dir = "vorel-host-data";
    std::uint64_t max_upload_bytes = std::uint64_t{20} * 1024 * 1024;
    std::size_t page_size = 100;
    std::size_t threads = 32;
    // "-" is standard output, "off" writes nothing, anything else is a file.
    std::string access_log = "-";
    std::string tls_cert;
    std::string tls_key;

    StorageKind storage = StorageKind::Embedded;
    // Scale-out: records in PostgreSQL, images in an S3-compatible bucket.
    std::string postgres;
    std::string s3_endpoint;
    std::string s3_bucket;
    std::string s3_region = "us-east-1";
    std::string s3_access_key;
    std::string s3_secret_key;
    std::int64_t sweep_grace_seconds = 900;
    std::int64_t sweep_interval_seconds = 300;
};

// Reads `key = value` lines ('#' starts a comment), then lets VOREL_HOST_<KEY>
// variables from `env` override them. An empty path reads no file.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
Result<HostConfig> load_config(const std::string& path, const EnvLookup& env);
std::optional<std::string> process_env(std::string_view name);

}  // namespace vorel::host
