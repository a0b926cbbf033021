#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosting/media_check.hpp"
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
    std::size_t threads = 32;  // workers for the calls that may block (storage)
    std::size_t loops = 2;      // event-loop threads that hold the connections
    std::size_t queue_limit = 512;
    double request_head_seconds = 10;
    double keepalive_seconds = 5;
    double tls_handshake_seconds = 5;
    std::uint64_t min_transfer_rate = 8 * 1024;  // bytes/s a body or an answer must keep up, after transfer_grace_seconds
    double drain_seconds = 10;
    double transfer_grace_seconds = 10;
    std::size_t max_connections = 20000;
    std::size_t max_connections_per_client = 64;
    std::uint64_t max_image_pixels = std::uint64_t{1} << 28;  // a picture's, or a video's frame
    // What `POST /v1/upload` takes; anything else is 415.
    std::vector<MediaType> accept_types{std::begin(all_media_types), std::end(all_media_types)};
    // Empty: /metrics answers only on loopback.
    std::string metrics_token;
    // Scale-out: how long a store may take to answer before the request gets 503.
    double store_timeout_seconds = 5;
    std::uint64_t cache_bytes = std::uint64_t{64} * 1024 * 1024;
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
